/*
 * Keeps two ownership rules of a command call: argument views stay inside the text they own, and a
 * reply sink is used once.
 */
#include "commands/command_call.h"

#include "base/fatal.h"

namespace zuno {

// The literal lives as long as the program, so `storage_` can stay null here.
JsonArgs::JsonArgs() : value_(json::validate("{}").value()) {}

Result<JsonArgs, std::string> JsonArgs::from_text(std::string text) {
  auto storage = std::make_unique<const std::string>(std::move(text));
  auto value = json::validate(*storage);
  if (!value) return Result<JsonArgs, std::string>::failure(std::move(value).error());
  return JsonArgs(std::move(storage), *value);
}

JsonArgs::JsonArgs(std::unique_ptr<const std::string> storage, json::ValidJson value)
    : storage_(std::move(storage)), value_(value) {
  // Null storage is fatal too. A value may end exactly at the end of the buffer, as it does when
  // `from_text` validates the whole text.
  const char* begin = storage_ ? storage_->data() : nullptr;
  if (!begin || value.text().data() < begin ||
      value.text().data() + value.text().size() > begin + storage_->size()) {
    fatal("command arguments must lie inside the text that holds them");
  }
}

std::unique_ptr<ReplySink> ReplyHandle::take() {
  // Moving the sink out leaves null behind, which is how a second reply is noticed.
  if (!sink_) fatal("a command call was answered twice");
  return std::move(sink_);
}

void ReplyHandle::succeed(Json value) {
  take()->resolve(std::move(value));
}

void ReplyHandle::fail(Json value) {
  take()->reject(std::move(value));
}

}  // namespace zuno
