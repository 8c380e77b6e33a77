// The scanner's validator and byte-array decoder against the element-at-a-time versions in
// support/json_reference.h: on any text, the same values accepted with the same extent, the same
// validation errors, and for arrays the same bytes or the same decoding error.
//
// Each input is tried as written and after a run of plain elements, so that whatever the input
// holds lands where the block-wise paths are already running, and with the AVX-512, AVX2 and
// 16-byte kernels in turn (a width the processor lacks repeats a narrower one).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_scan.h"
#include "support/json_reference.h"

namespace {

namespace scan = zuno::json;
namespace reference = zuno::testing::reference;

void check(bool condition) {
  if (!condition) std::abort();
}

void compare(std::string_view text) {
  auto fast = scan::validate(text);
  auto slow = reference::validate(text);
  check(fast.ok() == slow.ok());
  if (!fast) {
    check(fast.error() == slow.error());
    return;
  }
  check(fast->text().data() == slow->data() && fast->text().size() == slow->size());
  auto bytes = scan::decode_byte_array(*fast);
  auto expected = reference::decode_byte_array(*fast);
  check(bytes.ok() == expected.ok());
  if (bytes) {
    check(*bytes == *expected);
    check(bytes->capacity() == bytes->size() || bytes->empty());
  } else {
    check(bytes.error() == expected.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string prefixed = "[12,0,255,7,99,100,3,45,";
  prefixed.append(input);
  for (int bits : {512, 256, 128}) {
    scan::use_vector_bits(bits);
    compare(input);
    compare(prefixed);
  }
  return 0;
}
