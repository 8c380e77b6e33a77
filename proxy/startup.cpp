#include "proxy/startup.h"

#include <sys/resource.h>

#include "base/runtime.h"
#include "http/http_client.h"
#include "proxy/media_proxy.h"

namespace zuno {
namespace {

// Every proxy connection holds a socket to the element and one to the service; the usual soft
// limit of 1024 descriptors would cap the proxy near 500 streams although the hard limit allows
// far more.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

asio::awaitable<void> prepare_connections_early() {
  http::prepare_connections();
  co_return;
}

}  // namespace

void start_core_services(PeerCheck proxy_peers) {
  raise_descriptor_limit();
  spawn_detached(runtime().executor(), start_media_proxy(std::move(proxy_peers)));
  // On a loop of its own, before the page can ask for anything.
  spawn_detached(runtime().executor(), prepare_connections_early());
}

}  // namespace zuno
