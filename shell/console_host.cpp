// zuno-bridge: the shell's core with standard input and output in place of a web view.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fatal.h"
#include "base/settings.h"
#include "commands/registry.h"
#include "proxy/startup.h"
#include "shell/console_protocol.h"
#include "shell/line_reader.h"

namespace {

constexpr const char* usage =
    R"(usage: zuno-bridge [--service-origin URL] [--ca-file PEM] [--proxy-peers=tree[:PID]]

Runs the Zuno shell's commands over standard input and output, one JSON object per line.

Input, one call per line:
  {"id": ID, "cmd": NAME, "args": VALUE}      arguments as JSON ("args" may be absent: {} is passed)
  {"id": ID, "cmd": NAME, "bytes": BASE64}    a call that carries raw bytes
Output, one compact line per reply, in the order the replies happen:
  {"id": ID, "ok": VALUE}                     success
  {"id": ID, "err": VALUE}                    failure; an unknown name gets "Command NAME not found"
  {"id": null, "err": TEXT}                   a line that is not such an object
ID is any JSON value and comes back as written, each token byte for byte (big numbers and
escapes included); only the white space between its tokens is dropped. A line that cannot be
decoded is answered as above and the host goes on. At end of input the host waits for the calls
in flight, writes their replies and exits 0.

Commands: zuno_fetch, zuno_upload_file, set_auth_token, get_media_proxy_port, open_video_window.

Options:
  --service-origin URL   the messaging service's origin (default: the compiled-in one)
  --ca-file PEM          certificates trusted in addition to the built-in roots
  --proxy-peers=tree     the media proxy serves only connections whose other end is held by
                         this process or one of its descendants, of this user; any other gets
                         the 400 refusal. Off by default: scripts and tests reach the proxy
                         from processes of their own. The app always works this way, with no
                         switch.
  --proxy-peers=tree:PID the same for the tree of process PID instead (PID, its descendants,
                         this user's processes only): a script or benchmark whose clients are
                         not this host's descendants trusts itself and its own children.
  --help                 this text
)";

// Serialises reply lines and counts calls whose reply is still due.
class Output {
 public:
  // The lock spans both the write and the flush, so lines from different threads never mix and a
  // reader waiting on the pipe sees each reply at once.
  void write(const std::string& line) {
    std::lock_guard guard(write_lock_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  void call_started() {
    std::lock_guard guard(count_lock_);
    ++in_flight_;
  }

  // Notifies under the lock, and only on reaching zero, the one state that wait_until_idle waits
  // for.
  void call_finished() {
    std::lock_guard guard(count_lock_);
    if (--in_flight_ == 0) idle_.notify_all();
  }

  // Returns at once if nothing is in flight. Calls are counted by the thread that reads the input,
  // so once that has stopped reading, zero is final.
  void wait_until_idle() {
    std::unique_lock guard(count_lock_);
    idle_.wait(guard, [this] { return in_flight_ == 0; });
  }

 private:
  std::mutex write_lock_;
  std::mutex count_lock_;
  std::condition_variable idle_;
  long in_flight_ = 0;
};

// The reply end of one console call. Its lifetime is what Output counts: construction adds the
// call, destruction removes it, and a reply is written in between, so an idle Output has no
// answered call whose line is still unwritten.
class ConsoleReply final : public zuno::ReplySink {
 public:
  ConsoleReply(Output& output, std::string id) : output_(output), id_(std::move(id)) {
    output_.call_started();
  }
  // The call counts as finished when its handle goes away, replied or not (a rejected name is
  // released unanswered and gets its not-found line from the host).
  ~ConsoleReply() override { output_.call_finished(); }

  // `id_` is the ID's JSON text, not a decoded value, and goes into the line unquoted as it
  // stands.
  void resolve(zuno::Json value) override {
    output_.write(zuno::console::reply_line(id_, true, value));
  }
  void reject(zuno::Json value) override {
    output_.write(zuno::console::reply_line(id_, false, value));
  }

 private:
  Output& output_;
  std::string id_;
};

struct Options {
  // The root of the tree the proxy serves; none: it serves everyone.
  std::optional<pid_t> proxy_peers_root;
};

// Applies the origin and certificate settings as it meets them, so options before a bad one have
// already taken effect when this returns false. If an option is repeated, the later one is applied
// last.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::fputs(usage, stdout);
      std::exit(0);
    }
    if (option.starts_with("--proxy-peers=")) {
      // For example "--proxy-peers=tree" gives this process, "--proxy-peers=tree:42" gives 42, and
      // "--proxy-peers=all" gives nothing and ends in the usage text.
      options.proxy_peers_root = zuno::console::proxy_peers_root(option, ::getpid());
      if (!options.proxy_peers_root) {
        std::fprintf(stderr, "zuno-bridge: '%s' names no process tree\n%s", option.c_str(), usage);
        return false;
      }
      // Signal 0 delivers nothing and only checks that the process exists. Only ESRCH counts as
      // absent: EPERM means that it exists but may not be signalled.
      if (::kill(*options.proxy_peers_root, 0) != 0 && errno == ESRCH) {
        std::fprintf(stderr, "zuno-bridge: there is no process %d\n", *options.proxy_peers_root);
        return false;
      }
      continue;
    }
    // An option given last, without its value, fails the `i + 1 < argc` test and falls through to
    // the "incomplete option" message.
    if ((option == "--service-origin" || option == "--ca-file") && i + 1 < argc) {
      std::string value = argv[++i];
      if (option == "--service-origin") {
        while (!value.empty() && value.back() == '/') value.pop_back();
        zuno::set_service_origin(std::move(value));
      } else {
        zuno::set_extra_ca_file(std::move(value));
      }
      continue;
    }
    std::fprintf(stderr, "zuno-bridge: unknown or incomplete option '%s'\n%s", option.c_str(),
                 usage);
    return false;
  }
  return true;
}

// Options come first, so the origin and certificate file are set before the core services start.
// Then each line becomes one call, dispatched without waiting for its reply, until the input ends.
// Bad options return 2; the normal end leaves through _exit and never returns.
int run(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return 2;
  zuno::start_core_services(options.proxy_peers_root
                                ? zuno::process_tree_peers(*options.proxy_peers_root)
                                : zuno::PeerCheck());

  // Never destroyed: worker threads may still hold replies while the process exits.
  auto* output = new Output;
  zuno::console::LineReader input(STDIN_FILENO);
  while (auto line = input.next()) {
    // Blank lines get no reply, not even an error. "\r" is included so that an empty line ending
    // in CRLF counts as blank.
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = zuno::console::parse_request_line(std::move(*line));
    if (!request) {
      // The ID is null even if the line held a readable one, since a failed parse returns only its
      // error text.
      output->write(zuno::console::reply_line("null", false, request.error()));
      continue;
    }
    // Both are copied because the call takes the command away and the not-found line below still
    // needs them.
    std::string id = request->id;
    std::string name = request->command;
    // Making the ConsoleReply counts the call before it is dispatched, so a command that finishes
    // at once cannot take the count below zero.
    zuno::CommandCall call{std::move(request->command), std::move(request->payload),
                           zuno::ReplyHandle(std::make_unique<ConsoleReply>(*output, id))};
    // A false result means that no command has this name, and the answer is written here directly.
    // This thread writes it before it can reach wait_until_idle, so it is out before the exit
    // although the call is no longer counted.
    if (!zuno::dispatch_command(std::move(call))) {
      output->write(zuno::console::reply_line(id, false, zuno::command_not_found(name)));
    }
  }
  output->wait_until_idle();
  // _exit does not flush stdio buffers, so this has to come before it.
  std::fflush(stdout);
  // Skips static destruction: the runtime's workers are still running.
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Covers exceptions that end other threads, which the catch below cannot see.
  zuno::end_fatally_on_terminate("zuno-bridge: unexpected failure: ");
  try {
    return run(argc, argv);
  } catch (...) {
    zuno::fatal("zuno-bridge: unexpected failure: " +
                zuno::describe_exception(std::current_exception()));
  }
}
