#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/result.h"
#include "commands/json_scan.h"

namespace zuno {

// Argument record of `zuno_fetch`.
struct HttpRequestArgs {
  std::string method;
  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> body;
};

// Argument record of `zuno_upload_file`.
struct UploadFileArgs {
  std::string url;
  std::optional<std::string> token;
  std::string filename;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

// Both decoders accept the object form (unknown keys ignored) or the array form with every field
// in declaration order. The error is the JSON reader's reason.
Result<HttpRequestArgs, std::string> decode_http_request_args(json::ValidJson value);
Result<UploadFileArgs, std::string> decode_upload_file_args(json::ValidJson value);

// Decodes a JSON array of integers 0 to 255 straight into bytes, without a document tree.
Result<std::vector<std::uint8_t>, std::string> decode_byte_array(json::ValidJson value);

}  // namespace zuno
