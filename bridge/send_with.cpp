/*
 * Makes a single JSON attempt on the profile the caller picks and passes the profile's result on
 * unchanged, so choosing another route is left to the caller.
 */
#include "bridge/send_with.h"

#include "app/settings.h"
#include "app/text.h"
#include "bridge/token_store.h"

namespace zuno {

// `profile` and `args` are held by reference across the await, so both must outlive the returned
// awaitable.
asio::awaitable<Result<http::Response, http::Error>> send_with(http::ClientProfile& profile,
                                                               std::string method,
                                                               const HttpRequestArgs& args) {
  http::Request request;
  request.method = std::move(method);
  request.url = args.url;
  request.total_timeout = std::chrono::seconds(20);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Origin", service_origin()},
                     {"Referer", service_referer()}};
  if (args.token) {
    std::string_view token = trim_white_space(*args.token);
    // A token of nothing but white space counts as none: no Authorization is sent and the stored
    // token stays as it was.
    if (!token.empty()) {
      // Stored even when the request then fails: the web interface handed this token over.
      token_store().replace(std::string(token));
      request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
    }
  }
  request.body = args.body;
  co_return co_await profile.send(std::move(request));
}

}  // namespace zuno
