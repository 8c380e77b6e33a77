/*
 * Turns the outcome of a service call into what the page receives, a JSON record or a failure
 * text.
 */
#include "commands/http_reply.h"

namespace zuno {

Json to_json(const HttpResponsePayload& payload) {
  Json value = Json::object();
  value["status"] = payload.status;
  value["ok"] = payload.ok;
  value["body"] = payload.body;
  return value;
}

// After a cancelled first attempt both halves show the same error, since `NoResponse` then holds
// it twice.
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
