#include "bridge/upload.h"

#include <memory>

#include "bridge/service_request.h"

namespace zuno {

asio::awaitable<Result<HttpResponsePayload, ServiceError>> upload_file(UploadFileArgs args) {
  ServiceCall call;
  call.method = "POST";
  call.url = std::move(args.url);
  if (args.token) call.token = *args.token;
  call.time_limit = std::chrono::seconds(120);
  http::Request request = service_request(std::move(call));
  http::FilePart part;
  part.filename = std::move(args.filename);
  // The form writes it only when it is a media type.
  part.content_type = std::move(args.mime_type);
  // Both attempts send these bytes; neither needs a copy of its own.
  part.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(args.bytes));
  part.arriving = std::move(args.arriving);
  request.file = std::move(part);

  co_return co_await service_payload(std::move(request));
}

}  // namespace zuno
