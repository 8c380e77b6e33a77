#include "proxy/startup.h"

#include <signal.h>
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

// A write to a peer that has gone must fail as an error, never end the process. asio's and
// libcurl's socket writes (OpenSSL's included, through libcurl's own I/O) pass MSG_NOSIGNAL, and
// so does the sink's; the console host's replies, a TLS library's own writes and whatever a
// later path adds would not: the signal is ignored for the whole process.
void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

asio::awaitable<void> prepare_connections_early() {
  http::prepare_connections();
  co_return;
}

}  // namespace

void start_core_services(PeerCheck proxy_peers) {
  ignore_broken_pipes();
  raise_descriptor_limit();
  spawn_detached(runtime().executor(), start_media_proxy(std::move(proxy_peers)));
  // On a loop of its own, before the page can ask for anything.
  spawn_detached(runtime().executor(), prepare_connections_early());
}

}  // namespace zuno
