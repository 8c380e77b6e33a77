/*
 * Answers from a single read of the port cell before returning.
 */
#include "commands/get_media_proxy_port.h"

#include "proxy/media_proxy_port.h"

namespace zuno {

void get_media_proxy_port(CommandCall call) {
  call.reply.succeed(MEDIA_PROXY_PORT().get().value_or(0));
}

}  // namespace zuno
