// percent_decode on arbitrary text: the result is always valid UTF-8 and never longer than a
// replacement character per input byte; text that every byte was escaped from decodes back to
// itself; text without "%" or "+" that is already valid UTF-8 comes back unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "proxy/request_head.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = zuno::percent_decode(text);
  check(zuno::is_valid_utf8(decoded));
  check(decoded.size() <= 3 * text.size());

  if (text.find_first_of("%+") == std::string::npos && zuno::is_valid_utf8(text)) {
    check(decoded == text);
  }

  // Escape every byte, with upper- or lower-case digits by position, and decode it back.
  static constexpr char upper[] = "0123456789ABCDEF";
  static constexpr char lower[] = "0123456789abcdef";
  std::string escaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* digits = (i % 2) ? lower : upper;
    auto byte = static_cast<unsigned char>(text[i]);
    escaped += '%';
    escaped += digits[byte >> 4];
    escaped += digits[byte & 15];
  }
  check(zuno::percent_decode(escaped) == zuno::to_valid_utf8(text));
  return 0;
}
