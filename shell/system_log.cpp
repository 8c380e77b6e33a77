#include "shell/system_log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "base/fatal.h"

namespace zuno {
namespace {

// Set once before the fatal hook can run; read from it without a lock.
std::atomic<const char*> log_ident{"zuno"};

constexpr std::size_t longest_record = 4096;

struct Stream {
  int fd;
  int priority;
  std::string pending;
};

void emit(int priority, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
}

// Takes whatever arrived and logs each complete line; a line longer than one record is cut.
void consume(Stream& stream, const char* data, std::size_t size) {
  stream.pending.append(data, size);
  std::size_t start = 0;
  for (;;) {
    auto newline = stream.pending.find('\n', start);
    if (newline == std::string::npos) break;
    emit(stream.priority, std::string_view(stream.pending).substr(start, newline - start));
    start = newline + 1;
  }
  stream.pending.erase(0, start);
  while (stream.pending.size() >= longest_record) {
    emit(stream.priority, std::string_view(stream.pending).substr(0, longest_record));
    stream.pending.erase(0, longest_record);
  }
}

// read(2), not stdio: a FILE* reader blocked here would hold the stream's lock against the
// writers' fflush on the same process's other end.
void* read_streams(void* arg) {
  auto* streams = static_cast<Stream*>(arg);
  pollfd fds[2] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}};
  char buffer[8192];
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        consume(streams[i], buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        if (!streams[i].pending.empty()) emit(streams[i].priority, streams[i].pending);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return nullptr;
}

void log_fatal_message(std::string_view message) {
  write_to_syslog_directly(LOG_ERR, message);
}

}  // namespace

void write_to_syslog_directly(int priority, std::string_view message) {
  char record[longest_record + 256];
  int head = std::snprintf(record, sizeof record, "<%d>%s[%d]: ", LOG_USER | priority,
                           log_ident.load(std::memory_order_acquire), static_cast<int>(::getpid()));
  if (head < 0) return;
  std::size_t length = std::min(message.size(), sizeof record - static_cast<std::size_t>(head));
  std::memcpy(record + head, message.data(), length);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
  ::sendto(fd, record, static_cast<std::size_t>(head) + length, MSG_NOSIGNAL,
           reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);
}

void redirect_std_streams_to_syslog(const char* ident) {
  log_ident.store(ident, std::memory_order_release);
  openlog(ident, LOG_PID, LOG_USER);
  // Never freed: the reader thread runs for the process's life.
  auto* streams = new Stream[2];
  const int targets[2] = {STDOUT_FILENO, STDERR_FILENO};
  const int priorities[2] = {LOG_INFO, LOG_ERR};
  std::fflush(stdout);
  std::fflush(stderr);
  for (int i = 0; i < 2; ++i) {
    int ends[2];
    // The read end stays ours alone; the write end becomes descriptor 1 or 2, which child
    // processes inherit on purpose.
    if (::pipe2(ends, O_CLOEXEC) != 0) fatal("unable to create the log pipe");
    if (::dup2(ends[1], targets[i]) < 0) fatal("unable to redirect a standard stream");
    ::close(ends[1]);
    streams[i] = Stream{ends[0], priorities[i], {}};
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  set_fatal_hook(&log_fatal_message);

  pthread_t reader;
  if (int error = pthread_create(&reader, nullptr, &read_streams, streams); error != 0) {
    fatal(std::string("unable to start the log reader: ") + strerror(error));
  }
  pthread_setname_np(reader, "log-reader");
  pthread_detach(reader);
}

}  // namespace zuno
