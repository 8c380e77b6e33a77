#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "support/child_process.h"

namespace zuno::testing {

// The loopback HTTP/HTTPS server of https_fixture.py with its throw-away CA. It stops when this
// object goes away (its standard input closes).
class HttpsFixture {
 public:
  HttpsFixture()
      : process_({"/usr/bin/python3", ZUNO_SOURCE_DIR "/tests/support/https_fixture.py"}) {
    auto line = process_.read_line(std::chrono::seconds(60));
    if (!line) return;
    auto info = nlohmann::json::parse(*line, nullptr, false);
    if (info.is_discarded()) return;
    https_port_ = info.value("https_port", 0);
    http_port_ = info.value("http_port", 0);
    ca_file_ = info.value("ca_file", "");
  }

  bool ready() const { return https_port_ != 0 && http_port_ != 0 && !ca_file_.empty(); }
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  const std::string& ca_file() const { return ca_file_; }

  // "https://127.0.0.1:PORT" + path (or with another host name that resolves to loopback).
  std::string https(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(https_port_) + path;
  }
  std::string http(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(http_port_) + path;
  }
  std::string origin() const { return https(""); }

 private:
  ChildProcess process_;
  int https_port_ = 0;
  int http_port_ = 0;
  std::string ca_file_;
};

}  // namespace zuno::testing
