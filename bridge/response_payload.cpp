#include "bridge/response_payload.h"

#include "app/text.h"

namespace zuno {

Json to_json(const HttpResponsePayload& payload) {
  Json value = Json::object();
  value["status"] = payload.status;
  value["ok"] = payload.ok;
  value["body"] = payload.body;
  return value;
}

asio::awaitable<Result<HttpResponsePayload, http::Error>> read_payload(http::Response response) {
  using Out = Result<HttpResponsePayload, http::Error>;
  HttpResponsePayload payload;
  payload.status = response.status();
  payload.ok = payload.status >= 200 && payload.status <= 299;
  auto body = co_await response.read_to_end();
  if (!body) co_return Out::failure(std::move(body).error());
  payload.body = is_valid_utf8(*body) ? std::move(*body) : to_valid_utf8(*body);
  co_return payload;
}

std::string network_error(const http::Error& first, const http::Error& second) {
  return "Ошибка сети: " + first.detailed() + " | direct: " + second.detailed();
}

std::string read_error(const http::Error& error) {
  return "Ошибка чтения ответа: " + error.one_line();
}

std::string upload_error(const http::Error& second) {
  return "Ошибка загрузки файла: " + second.one_line();
}

}  // namespace zuno
