#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/arriving_bytes.h"
#include "base/result.h"
#include "bridge/response_payload.h"

namespace zuno {

// Argument record of `zuno_upload_file`.
struct UploadFileArgs {
  std::string url;
  std::optional<std::string> token;
  std::string filename;
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
  // The file still arriving from the window, sent as it comes, in place of `bytes`.
  std::shared_ptr<ArrivingBytes> arriving;
};

// A multipart POST of the file as the part "file", with the service's Origin and Referer, the
// caller's bearer token (the store is left alone) and a 120-second limit; on the default
// route, then the direct one. The file's bytes are released before the body is read.
asio::awaitable<Result<HttpResponsePayload, ServiceError>> upload_file(UploadFileArgs args);

}  // namespace zuno
