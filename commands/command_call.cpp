#include "commands/command_call.h"

#include "app/fatal.h"

namespace zuno {

std::unique_ptr<ReplySink> ReplyHandle::take() {
  if (!sink_) fatal("a command call was answered twice");
  return std::move(sink_);
}

void ReplyHandle::succeed(Json value) { take()->resolve(std::move(value)); }

void ReplyHandle::fail(Json value) { take()->reject(std::move(value)); }

}  // namespace zuno
