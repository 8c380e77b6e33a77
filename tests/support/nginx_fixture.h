#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zuno::testing {

// A free loopback port: bound once by the system's choice and released. Another process could
// take it in between; nginx can't report a port of its own choosing.
inline int pick_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

inline bool can_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A throw-away CA and a server certificate for localhost and 127.0.0.1, made with openssl.
struct TestCertificates {
  std::filesystem::path ca, certificate, key;

  static TestCertificates make(const std::filesystem::path& folder) {
    const std::string dir = folder.string();
    std::ofstream(folder / "server.ext")
        << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
    const std::string script =
        "cd '" + dir + "' && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Zuno Proxy Test CA' "
        "-keyout ca.key -out ca.pem && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key "
        "-out server.csr && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.pem";
    TestCertificates made;
    if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0) return made;
    made.ca = folder / "ca.pem";
    made.certificate = folder / "server.pem";
    made.key = folder / "server.key";
    return made;
  }
};

// Debian's nginx serving a folder over TLS on loopback, as one process (no master), killed with
// the test. The access log records, per request: path, status, body bytes sent, and the Range,
// Authorization, Origin and Referer headers received, separated by "|".
class NginxFixture {
 public:
  // `extra_server` is pasted into the server block (more locations), `extra_http` into the http
  // block (log formats, say).
  explicit NginxFixture(std::string extra_server = "", std::string extra_http = "") {
    char name[] = "/tmp/zuno-nginx-XXXXXX";
    if (!::mkdtemp(name)) return;
    dir_ = name;
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::create_directories(dir_ / "temp");
    certificates_ = TestCertificates::make(dir_);
    if (certificates_.ca.empty()) return;
    port_ = pick_free_port();
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf")
        << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off;\nmaster_process off;\n"
        << "error_log " << d << "/error.log;\npid " << d << "/nginx.pid;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n"
        << "  types { video/mp4 mp4; video/webm webm; application/octet-stream bin; }\n"
        << "  default_type application/octet-stream;\n"
        << "  log_format zuno '$uri|$status|$body_bytes_sent|$http_range|$http_authorization|"
           "$http_origin|$http_referer';\n"
        << "  access_log " << d << "/access.log zuno;\n"
        << "  client_body_temp_path " << d << "/temp/body;\n"
        << "  proxy_temp_path " << d << "/temp/proxy;\n"
        << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
        << "  scgi_temp_path " << d << "/temp/scgi;\n"
        << extra_http
        << "  server {\n"
        // A fixed send buffer: tests that stall a thousand readers would otherwise have the
        // kernel grow each one to megabytes and run the whole machine out of TCP memory.
        << "    listen 127.0.0.1:" << port_ << " ssl sndbuf=128k;\n"
        << "    ssl_certificate " << certificates_.certificate.string() << ";\n"
        << "    ssl_certificate_key " << certificates_.key.string() << ";\n"
        << "    root " << d << "/www;\n"
        << "    location = /echo { default_type text/plain; return 200 "
           "\"$http_authorization|$http_range|$http_origin|$http_referer\"; }\n"
        << extra_server << "  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string log = d + "/stderr.log";
      std::freopen(log.c_str(), "w", stderr);
      std::freopen("/dev/null", "w", stdout);
      std::string conf = d + "/nginx.conf";
      std::string error_log = d + "/error.log";
      ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-e", error_log.c_str(), "-c",
              conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (can_connect(port_)) {
        ready_ = true;
        break;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;
  ~NginxFixture() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  std::string ca_file() const { return certificates_.ca.string(); }
  std::filesystem::path www() const { return dir_ / "www"; }
  // nginx's prefix: relative paths in the configuration resolve against it.
  std::filesystem::path folder() const { return dir_; }
  std::string error_log() const { return read_file(dir_ / "error.log"); }

  // The access log's lines so far; nginx writes each when its request ends.
  std::vector<std::string> access_log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // nginx writes a request's line after the response has left, which can be after the client
  // has read it: waits (up to 5 s) until the log holds at least `count` lines.
  std::vector<std::string> access_log_with_at_least(std::size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto lines = access_log();
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = access_log();
    }
    return lines;
  }

 private:
  std::filesystem::path dir_;
  TestCertificates certificates_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Makes a short test-pattern video with ffmpeg: H.264 and AAC in MP4 (index at the end, so a
// reader must seek), or VP8 in WebM. Returns false when ffmpeg fails.
inline bool make_test_video(const std::filesystem::path& path, int seconds) {
  const bool webm = path.extension() == ".webm";
  const std::string length = std::to_string(seconds);
  std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=" + length +
                        ":size=320x240:rate=25 ";
  if (webm) {
    command += "-c:v libvpx -deadline realtime -cpu-used 8 -threads 1 -g 25 ";
  } else {
    command += "-f lavfi -i sine=frequency=440:duration=" + length +
               " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 -c:a aac -shortest ";
  }
  command += "'" + path.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace zuno::testing
