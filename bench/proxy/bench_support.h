#pragma once

// Pieces the proxy benchmarks share: a daemon nginx with a master and workers, a folder removed at
// exit, the CPU time of processes from /proc, and order statistics.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zuno::bench {

struct RemovedAtExit {
  std::string folder;
  ~RemovedAtExit() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

// The fields of /proc/PID/stat after the command name ("state ppid pgrp ..."), or empty when the
// process is gone.
inline std::string stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return {};
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return {};
  return text.substr(close + 2);
}

// Whether a process still runs; a daemon's exited master is a zombie until someone reaps it.
inline bool running(pid_t pid) {
  std::string fields = stat_fields(pid);
  return !fields.empty() && fields[0] != 'Z';
}

// The parent of a process, or 0 when it is gone.
inline pid_t parent_of(pid_t pid) {
  std::istringstream fields(stat_fields(pid));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// User and system CPU seconds `pids` have used so far, all their threads included.
inline double cpu_seconds(const std::vector<pid_t>& pids) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : pids) {
    std::istringstream fields(stat_fields(pid));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    unsigned long user = 0, system = 0;
    fields >> user >> system;
    total += (user + system) / tick;
  }
  return total;
}

// An nginx with a master and workers of its own, stopped gracefully at the end.
class Nginx {
 public:
  Nginx(const std::string& folder, const std::string& name, const std::string& http_block,
        const std::string& workers) {
    conf_ = folder + "/" + name + ".conf";
    pid_file_ = folder + "/" + name + ".pid";
    std::ofstream(conf_) << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes "
                         << workers << ";\n"
                         << "worker_rlimit_nofile 20000;\n"
                         << "pid " << pid_file_ << ";\nerror_log " << folder << "/" << name
                         << ".error.log;\n"
                         << "events { worker_connections 8192; }\n"
                         << "http {\n  access_log off;\n  client_body_temp_path " << folder
                         << "/tmp-" << name << ";\n  proxy_temp_path " << folder << "/ptmp-" << name
                         << ";\n"
                         << http_block << "}\n";
    std::string error_log = folder + "/" + name + ".error.log";
    std::string command = "/usr/sbin/nginx -p " + folder + " -e " + error_log + " -c " + conf_;
    ok_ = std::system(command.c_str()) == 0;
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  // `nginx -s stop` only signals the master; its folder may be removed once the whole group
  // has exited, as a group still shutting down writes and removes files there.
  ~Nginx() {
    const auto group = processes();
    std::string command = "/usr/sbin/nginx -e /dev/null -c " + conf_ + " -s stop";
    std::system((command + " >/dev/null 2>&1").c_str());
    for (int tries = 0; tries < 200 && std::any_of(group.begin(), group.end(), running); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  bool ok() const { return ok_; }

  // The master and its workers.
  std::vector<pid_t> processes() const {
    std::vector<pid_t> pids;
    pid_t master = 0;
    std::ifstream(pid_file_) >> master;
    if (master <= 0) return pids;
    pids.push_back(master);
    if (DIR* proc = ::opendir("/proc")) {
      while (dirent* entry = ::readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid > 0 && parent_of(pid) == master) pids.push_back(pid);
      }
      ::closedir(proc);
    }
    return pids;
  }

 private:
  std::string conf_;
  std::string pid_file_;
  bool ok_ = false;
};

// An http block's upstream `name` (the server at 127.0.0.1:`upstream_port`, over TLS checked
// against `ca`) and a server on `listen_port` relaying to it as a tuned nginx reverse proxy does.
inline std::string tuned_reverse_proxy(const std::string& name, int upstream_port, int listen_port,
                                       const std::string& ca) {
  return "  upstream " + name + " { server 127.0.0.1:" + std::to_string(upstream_port) +
         "; keepalive 64; }\n  server {\n    listen 127.0.0.1:" + std::to_string(listen_port) +
         ";\n    location / { proxy_pass https://" + name +
         "; proxy_buffering off;\n"
         "      proxy_buffer_size 256k; proxy_buffers 4 256k; proxy_busy_buffers_size 256k;\n"
         "      proxy_http_version 1.1; proxy_set_header Connection \"\";\n"
         "      proxy_ssl_trusted_certificate " +
         ca +
         "; proxy_ssl_verify on; proxy_ssl_name localhost;\n"
         "      proxy_ssl_session_reuse on; }\n  }\n";
}

// The value at `percent` of sorted values (nearest rank, rounding down).
inline double percentile(const std::vector<double>& sorted, int percent) {
  if (sorted.empty()) return 0;
  return sorted[std::min<std::size_t>(sorted.size() - 1, sorted.size() * percent / 100)];
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace zuno::bench
