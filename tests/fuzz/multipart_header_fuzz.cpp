// The upload's part header from any file name and any media type: the block holds exactly its own
// lines, every CR and LF in it belongs to a CRLF that the builder wrote, the file name reads back
// from its quoted form, and a Content-Type line appears exactly when the media type is one.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string_view> crlf_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    check(end != std::string_view::npos);
    lines.push_back(block.substr(0, end));
    block.remove_prefix(end + 2);
  }
  return lines;
}

// The file name as the part's reader gets it back: the quoted-string's content, unescaped.
std::string unquote(std::string_view quoted_and_rest) {
  std::string out;
  std::size_t i = 0;
  for (;; ++i) {
    check(i < quoted_and_rest.size());
    char c = quoted_and_rest[i];
    if (c == '"') break;
    if (c == '\\') {
      ++i;
      check(i < quoted_and_rest.size());
      c = quoted_and_rest[i];
    }
    out.push_back(c);
  }
  check(i + 1 == quoted_and_rest.size());  // the closing quote ends the line
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool has_content_type = input.ConsumeBool();
  const std::string filename = input.ConsumeRandomLengthString(512);
  std::optional<std::string> content_type;
  if (has_content_type) content_type = input.ConsumeRemainingBytesAsString();

  const std::string boundary = "----zuno-form-0123456789abcdef";
  const zuno::http::FilePart part{
      filename, content_type,
      std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'\r', '\n', 0})};
  const std::string block = zuno::http::multipart_head(part, boundary);

  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\r') check(i + 1 < block.size() && block[i + 1] == '\n');
    if (block[i] == '\n') check(i > 0 && block[i - 1] == '\r');
  }
  check(block.ends_with("\r\n\r\n"));
  auto lines = crlf_lines(block);

  const bool is_media_type = content_type && zuno::http::is_media_type(*content_type);
  check(lines.size() == (is_media_type ? 4u : 3u));
  check(lines[0] == "--" + boundary);
  constexpr std::string_view disposition =
      "Content-Disposition: form-data; name=\"file\"; filename=\"";
  check(lines[1].starts_with(disposition));
  std::string expected_name;
  for (char c : filename) {
    if (c == '\r')
      expected_name += "%0D";
    else if (c == '\n')
      expected_name += "%0A";
    else
      expected_name += c;
  }
  check(unquote(lines[1].substr(disposition.size())) == expected_name);
  if (is_media_type) {
    check(lines[2] == "Content-Type: " + *content_type);
    for (char ch : *content_type) {
      auto c = static_cast<unsigned char>(ch);
      check(c == '\t' || (c >= 0x20 && c != 0x7F));
    }
  }
  check(lines.back().empty());

  // The whole form, as the upload reads it, starts with this block.
  const zuno::http::FormBody form(part, boundary);
  std::string body(form.size(), '\0');
  check(form.read(0, body.data(), body.size()) == body.size());
  check(body == block + std::string("\r\n\0", 3) + "\r\n--" + boundary + "--\r\n");
  return 0;
}
