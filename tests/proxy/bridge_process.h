#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace zuno::testing {

// zuno-bridge talking to a test service, driven one call at a time.
class BridgeProcess {
 public:
  BridgeProcess(const std::string& service_origin, const std::string& ca_file,
                std::vector<std::pair<std::string, std::string>> env = {},
                const std::vector<std::string>& options = {})
      : process_(arguments(service_origin, ca_file, options), std::move(env)) {}

  // The reply object of one call, or null when none came.
  nlohmann::json call(const std::string& command, const nlohmann::json& args) {
    nlohmann::json line = {{"id", ++last_id_}, {"cmd", command}, {"args", args}};
    if (!process_.write(line.dump() + "\n")) return nullptr;
    auto reply = process_.read_line();
    if (!reply) return nullptr;
    return nlohmann::json::parse(*reply, nullptr, false);
  }

  void set_token(const std::string& token) { call("set_auth_token", {{"token", token}}); }

  // The proxy's port once published: 0 is answered until the listener is bound.
  int proxy_port() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = call("get_media_proxy_port", nlohmann::json::object());
      if (reply.is_object() && reply.contains("ok") && reply["ok"].is_number() &&
          reply["ok"].get<int>() != 0) {
        return reply["ok"].get<int>();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  pid_t pid() const { return process_.pid(); }

 private:
  static std::vector<std::string> arguments(const std::string& service_origin,
                                            const std::string& ca_file,
                                            const std::vector<std::string>& options) {
    std::vector<std::string> argv{ZUNO_BRIDGE_PATH, "--service-origin", service_origin, "--ca-file",
                                  ca_file};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
  }

  ChildProcess process_;
  int last_id_ = 0;
};

// "%XX" for every byte but unreserved ones, the way a page's encodeURIComponent does.
inline std::string percent_encode(const std::string& text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// The element's request for `media` through the proxy on `port`, with extra header lines.
inline std::string media_request(int port, const std::string& media,
                                 const std::string& header_lines = "",
                                 const std::string& method = "GET") {
  return method + " /?url=" + percent_encode(media) +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + header_lines + "\r\n";
}

// Resident memory of a process in bytes, from /proc.
inline long resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

}  // namespace zuno::testing
