/*
 * Stores the caller's token, builds a JSON service request around it, attaches the body and passes
 * the awaited result back unchanged.
 */
#include "bridge/fetch.h"

#include "base/text.h"
#include "bridge/service_request.h"
#include "bridge/token_store.h"

namespace zuno {

// `args` is held by reference and read only once the coroutine runs, so it must outlive the await.
asio::awaitable<Result<HttpResponsePayload, ServiceError>> fetch(std::string method,
                                                                 const HttpRequestArgs& args) {
  std::string_view token;
  // A token of only white space trims to empty, like a missing one, and leaves the stored token
  // alone.
  if (args.token) token = trim_white_space(*args.token);
  // Stored even when the request then fails: the web interface handed this token over.
  if (!token.empty()) token_store().replace(std::string(token));

  ServiceCall call;
  call.method = std::move(method);
  call.url = args.url;
  call.leading_headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  call.token = token;
  call.time_limit = std::chrono::seconds(20);
  http::Request request = service_request(std::move(call));
  request.body = args.body;
  co_return co_await service_payload(std::move(request));
}

}  // namespace zuno
