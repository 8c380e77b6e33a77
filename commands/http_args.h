#pragma once

#include <string>

#include "base/json_scan.h"
#include "base/result.h"
#include "bridge/fetch.h"
#include "bridge/upload.h"

namespace zuno {

// Both decoders accept the object form (unknown keys ignored) or the array form with every field
// in declaration order. The error is the JSON reader's reason.
Result<HttpRequestArgs, std::string> decode_http_request_args(json::ValidJson value);
Result<UploadFileArgs, std::string> decode_upload_file_args(json::ValidJson value);

}  // namespace zuno
