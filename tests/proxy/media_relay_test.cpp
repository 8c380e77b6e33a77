// The proxy end to end: zuno-bridge's listener relaying from nginx over TLS (real media, ranges)
// and from a hand-written upstream (odd answers), with raw sockets and ffmpeg as the elements.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/build_settings.h"
#include "http/idle_connections.h"
#include "proxy/bridge_process.h"
#include "support/nginx_fixture.h"
#include "support/process_descriptors.h"
#include "support/raw_client.h"

namespace zuno {
namespace {

using testing::BridgeProcess;
using testing::media_request;
using testing::NginxFixture;
using testing::RawConnection;
using testing::read_file;
using testing::round_trip;

constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view bad_gateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

std::string run_command(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

class NginxRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = std::make_unique<NginxFixture>();
    ASSERT_TRUE(nginx_->ready()) << nginx_->error_log();
    ASSERT_TRUE(testing::make_test_video(nginx_->www() / "video.mp4", 4));
    video_ = read_file(nginx_->www() / "video.mp4");
    ASSERT_GT(video_.size(), 10000u);
    bridge_ = std::make_unique<BridgeProcess>(nginx_->origin(), nginx_->ca_file());
    port_ = bridge_->proxy_port();
    ASSERT_NE(port_, 0);
  }

  std::string media(const std::string& path) const { return nginx_->origin() + path; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) +
           "/?url=" + testing::percent_encode(media(path));
  }

  std::unique_ptr<NginxFixture> nginx_;
  std::unique_ptr<BridgeProcess> bridge_;
  std::string video_;
  int port_ = 0;
};

TEST_F(NginxRelay, RelaysStatusFourHeadersAndBodyForEachRange) {
  const std::string n = std::to_string(video_.size());
  struct Case {
    const char* name;
    std::string method;
    std::string header_lines;
    std::string range_seen_upstream;  // nginx logs "-" for none
    std::string head;
    std::size_t from, length;
  };
  const std::string fixed = "Connection: close\r\ncontent-type: video/mp4\r\n";
  const std::string whole =
      "HTTP/1.1 200 OK\r\n" + fixed + "content-length: " + n + "\r\naccept-ranges: bytes\r\n\r\n";
  // nginx names Accept-Ranges on its 200 answers only.
  auto partial = [&](std::size_t first, std::size_t length, const std::string& extra = "") {
    return "HTTP/1.1 206 Partial Content\r\n" + extra + fixed +
           "content-length: " + std::to_string(length) + "\r\ncontent-range: bytes " +
           std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + n + "\r\n\r\n";
  };
  const std::string app_origin = "http://" ZUNO_DEV_SERVER_HOST ":1420";
  const Case cases[] = {
      {"no range", "GET", "", "-", whole, 0, video_.size()},
      {"open range", "GET", "Range: bytes=0-\r\n", "bytes=0-", partial(0, video_.size()), 0,
       video_.size()},
      {"middle", "GET", "RANGE:bytes=100-199\r\n", "bytes=100-199", partial(100, 100), 100, 100},
      {"last of two lines, white space cut", "GET",
       "Range: bytes=0-9\r\nrange:   bytes=10-19  \r\n", "bytes=10-19", partial(10, 10), 10, 10},
      {"suffix, method not looked at", "HEAD", "Range: bytes=-50\r\n", "bytes=-50",
       partial(video_.size() - 50, 50), video_.size() - 50, 50},
      {"space before the colon is no range", "OPTIONS", "Range : bytes=0-9\r\n", "-", whole, 0,
       video_.size()},
      {"app page origin echoed", "GET", "Origin: " + app_origin + "\r\nRange: bytes=5-9\r\n",
       "bytes=5-9", partial(5, 5, "Access-Control-Allow-Origin: " + app_origin + "\r\n"), 5, 5},
  };
  for (const Case& c : cases) {
    std::size_t logged = nginx_->access_log().size();
    std::string answer =
        round_trip(port_, media_request(port_, media("/video.mp4"), c.header_lines, c.method));
    EXPECT_EQ(answer.substr(0, c.head.size()), c.head) << c.name;
    EXPECT_TRUE(answer.substr(c.head.size()) == video_.substr(c.from, c.length))
        << c.name << ": body of " << answer.size() - c.head.size() << " bytes";
    auto log = nginx_->access_log_with_at_least(logged + 1);
    ASSERT_FALSE(log.empty());
    // What the service received: GET of the path, the element's range unchanged, the service's
    // own Origin and Referer, and no Authorization while the store is empty.
    EXPECT_EQ(
        log.back(),
        "/video.mp4|" +
            std::string(c.length == video_.size() && c.range_seen_upstream == "-" ? "200" : "206") +
            "|" + std::to_string(c.length) + "|" + c.range_seen_upstream + "|-|" +
            nginx_->origin() + "|" + nginx_->origin() + "/communication")
        << c.name;
  }
}

TEST_F(NginxRelay, RelaysRangeNotSatisfiable) {
  std::string answer =
      round_trip(port_, media_request(port_, media("/video.mp4"), "Range: bytes=99999999-\r\n"));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(answer, match,
                               std::regex("HTTP/1\\.1 416 Range Not Satisfiable\r\n"
                                          "Connection: close\r\n"
                                          "content-type: text/html\r\n"
                                          "content-length: ([0-9]+)\r\n"
                                          "content-range: bytes \\*/([0-9]+)\r\n\r\n([^]*)")))
      << answer;
  EXPECT_EQ(match[2].str(), std::to_string(video_.size()));
  EXPECT_EQ(match[3].length(), std::stol(match[1].str()));
}

TEST_F(NginxRelay, SendsTheStoredTokenAndFailsWithoutTrafficOnBadBytes) {
  auto echo = [&](const std::string& headers = "") {
    return round_trip(port_, media_request(port_, media("/echo"), headers));
  };
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\ncontent-type: text/plain\r\n";
  const std::string service = "|" + nginx_->origin() + "|" + nginx_->origin() + "/communication";

  std::size_t logged = nginx_->access_log().size();
  bridge_->set_token("  secret-token\t\n");
  std::string answer = echo("Range: bytes=0-\r\n");
  EXPECT_NE(answer.find("\r\n\r\nBearer secret-token|bytes=0-" + service), std::string::npos)
      << answer;
  EXPECT_EQ(answer.rfind(head, 0), 0u) << answer;

  // The token is read when a request comes, so a change shows on the next one.
  bridge_->set_token("other");
  EXPECT_NE(echo().find("\r\n\r\nBearer other|" + service), std::string::npos);
  bridge_->set_token("");
  EXPECT_NE(echo().find("\r\n\r\n|" + service), std::string::npos);

  // Bytes a header may not hold: both attempts fail before any traffic.
  std::size_t requests = nginx_->access_log_with_at_least(logged + 3).size();
  bridge_->set_token("t\xC3\xB6ken");
  EXPECT_EQ(echo(), bad_gateway);
  bridge_->set_token("fine");
  EXPECT_EQ(echo("Range: bytes=0-\xC3\xA9\r\n"), bad_gateway);
  EXPECT_EQ(nginx_->access_log().size(), requests);
}

TEST_F(NginxRelay, RefusesWithTheExact400AndSendsNothingUpstream) {
  const std::string own_host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string good_target = "/?url=" + testing::percent_encode(media("/video.mp4"));
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"no url", "GET /video.mp4 HTTP/1.1\r\n" + own_host + "\r\n"},
      {"no target", "GET\r\n\r\n"},
      {"bare origin",
       "GET /?url=" + testing::percent_encode(nginx_->origin()) + " HTTP/1.1\r\n\r\n"},
      {"other host", "GET /?url=" +
                         testing::percent_encode(
                             "https://127.0.0.1:" + std::to_string(nginx_->port()) + "/video.mp4") +
                         " HTTP/1.1\r\n\r\n"},
      {"capital scheme", "GET /?url=HTTPS" +
                             testing::percent_encode(media("/video.mp4").substr(5)) +
                             " HTTP/1.1\r\n\r\n"},
      {"foreign page",
       "GET " + good_target + " HTTP/1.1\r\n" + own_host + "Origin: https://evil.test\r\n\r\n"},
      {"opaque page", "GET " + good_target + " HTTP/1.1\r\nOrigin: null\r\n\r\n"},
      {"rebound host name",
       "GET " + good_target + " HTTP/1.1\r\nHost: evil.test:" + std::to_string(port_) + "\r\n\r\n"},
      {"localhost by name",
       "GET " + good_target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n"},
      {"head over 64 KiB", "GET " + good_target + " HTTP/1.1\r\n" + own_host +
                               "X-Filler: " + std::string(70 * 1024, 'f') + "\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trip(port_, c.request), bad_request) << c.name;
  EXPECT_TRUE(nginx_->access_log().empty());

  // A request line without LF at the end of the stream is still served.
  RawConnection unterminated(port_);
  ASSERT_TRUE(unterminated.send("GET " + good_target + " HTTP/1.1"));
  ::shutdown(unterminated.fd(), SHUT_WR);
  bool closed = false;
  std::string answer = unterminated.receive_all(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, video_.size());

  // A connection closed before any byte gets no answer at all.
  RawConnection silent(port_);
  ::shutdown(silent.fd(), SHUT_WR);
  EXPECT_EQ(silent.receive_all(&closed), "");
  EXPECT_TRUE(closed);
}

// An element that ended its stream with its head still waits for the answer: the end of its
// stream, which the relay sees at once, must not cut the body short however long it runs.
TEST_F(NginxRelay, HalfClosedElementGetsTheWholeBody) {
  constexpr std::size_t size = std::size_t{24} << 20;
  std::ofstream(nginx_->www() / "long.bin").close();
  std::filesystem::resize_file(nginx_->www() / "long.bin", size);
  const std::string target = "/?url=" + testing::percent_encode(media("/long.bin"));
  const std::string own_host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Case {
    const char* name;
    std::string request;  // sent, then the sending side is shut down
    std::string status_line;
    std::size_t body;
  };
  const Case cases[] = {
      {"request line without LF", "GET " + target + " HTTP/1.1", "HTTP/1.1 200 OK\r\n", size},
      {"header lines without the blank line",
       "GET " + target + " HTTP/1.1\r\n" + own_host + "Range: bytes=1000-\r\n",
       "HTTP/1.1 206 Partial Content\r\n", size - 1000},
  };
  for (const Case& c : cases) {
    RawConnection element(port_);
    ASSERT_TRUE(element.send(c.request)) << c.name;
    ::shutdown(element.fd(), SHUT_WR);
    bool closed = false;
    std::string answer = element.receive_all(&closed);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.name;
    std::size_t body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.name;
    EXPECT_EQ(answer.size() - body_at - 4, c.body) << c.name;
  }
}

// An element that reads slower than the service sends fills its socket again and again: every
// pause and resumption must hand on each byte once, in order, and end with a clean close.
TEST_F(NginxRelay, SlowElementGetsTheBodyByteForByte) {
  std::string pattern(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131) >> 7);
  std::ofstream(nginx_->www() / "pattern.bin", std::ios::binary) << pattern;
  struct Case {
    const char* name;
    std::string file;
    const std::string* body;
    int receive_buffer;
    std::size_t read_size;
    std::chrono::microseconds pause;
  };
  const Case cases[] = {
      {"video, small reads", "/video.mp4", &video_, 4096, 1000, std::chrono::microseconds(200)},
      {"video, one read a while", "/video.mp4", &video_, 16384, 65536,
       std::chrono::microseconds(20000)},
      {"3 MiB, small buffer", "/pattern.bin", &pattern, 4096, 8192, std::chrono::microseconds(50)},
  };
  for (const Case& c : cases) {
    RawConnection element(RawConnection::Unconnected{});
    ::setsockopt(element.fd(), SOL_SOCKET, SO_RCVBUF, &c.receive_buffer, sizeof c.receive_buffer);
    ASSERT_TRUE(element.connect_to(port_)) << c.name;
    ASSERT_TRUE(element.send(media_request(port_, media(c.file)))) << c.name;
    std::string answer;
    bool closed = false;
    for (;;) {
      auto piece = element.receive_some(c.read_size);
      if (!piece) break;
      if (piece->empty()) {
        closed = true;
        break;
      }
      answer += *piece;
      std::this_thread::sleep_for(c.pause);
    }
    EXPECT_TRUE(closed) << c.name;
    std::size_t body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.name;
    EXPECT_EQ(answer.size() - body_at - 4, c.body->size()) << c.name;
    EXPECT_TRUE(answer.compare(body_at + 4, std::string::npos, *c.body) == 0) << c.name;
  }
}

// A body that is whole while the element has not read its tail yet: the bridge keeps its end of
// the connection, sending side shut, until the element has read everything and closes. Closed
// at once, the tail would wait in an orphaned socket, which the kernel resets first when it runs
// short of memory for TCP (seen as a body cut a few kilobytes before its end).
TEST_F(NginxRelay, TheBridgeHoldsAWholeBodysUnreadTailUntilTheElementHasReadIt) {
  std::string pattern(std::size_t{100} << 10, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 131) >> 7);
  std::ofstream(nginx_->www() / "tail.bin", std::ios::binary) << pattern;
  auto bridge_socket_to = [&](std::uint16_t element_port) -> std::optional<int> {
    for (const auto& socket : testing::process_descriptors(bridge_->pid()).tcp) {
      if (socket.remote_port == element_port && socket.local_port == port_) return socket.state;
    }
    return std::nullopt;
  };
  for (const bool sender_shut : {false, true}) {
    SCOPED_TRACE(sender_shut ? "element shut its sending side" : "element keeps it open");
    auto element = std::make_unique<RawConnection>(RawConnection::Unconnected{});
    const int small = 4096;
    ::setsockopt(element->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(element->connect_to(port_));
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(element->fd(), reinterpret_cast<sockaddr*>(&local), &length);
    const std::uint16_t element_port = ntohs(local.sin_port);
    std::string request = media_request(port_, media("/tail.bin"));
    // An element that shuts its sending side does so with its head, before the blank line.
    if (sender_shut) request.resize(request.size() - 2);
    ASSERT_TRUE(element->send(request));
    if (sender_shut) ::shutdown(element->fd(), SHUT_WR);

    // The whole body fits the bridge's send buffer: the relay is done, and its end of the
    // connection waits with its sending side shut while the element reads nothing: FIN-WAIT-1,
    // or LAST-ACK after the element's own end.
    const int waiting_state = sender_shut ? 9 : 4;
    std::optional<int> state;
    for (int i = 0; i < 250; ++i) {
      state = bridge_socket_to(element_port);
      if (state && state != 1 && state != 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, waiting_state) << "the bridge's end of the connection was not held";

    std::string answer;
    bool closed = false;
    while (auto piece = element->receive_some(65536)) {
      if (piece->empty()) {
        closed = true;
        break;
      }
      answer += *piece;
    }
    EXPECT_TRUE(closed);
    const std::size_t body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_TRUE(answer.compare(body_at + 4, std::string::npos, pattern) == 0);

    // Once the element has taken every byte, the bridge lets go of the connection.
    for (int i = 0; i < 250 && bridge_socket_to(element_port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(bridge_socket_to(element_port));
  }
}

TEST_F(NginxRelay, FfmpegReadsAndSeeksTheVideoThroughTheProxy) {
  ASSERT_TRUE(testing::make_test_video(nginx_->www() / "clip.webm", 2));
  std::string duration =
      run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                  url("/video.mp4") + "' 2>&1");
  EXPECT_NEAR(std::atof(duration.c_str()), 4.0, 0.2) << duration;
  duration = run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                         url("/clip.webm") + "' 2>&1");
  EXPECT_NEAR(std::atof(duration.c_str()), 2.0, 0.2) << duration;

  // Seek to 3 s and decode frames there; the frame's time shows where decoding started.
  std::string frames = run_command(
      "ffprobe -v error -read_intervals 3%+#2 -select_streams v -show_entries "
      "frame=pts_time -of csv=p=0 '" +
      url("/video.mp4") + "' 2>&1");
  ASSERT_FALSE(frames.empty());
  EXPECT_NEAR(std::atof(frames.c_str()), 3.0, 0.5) << frames;
  std::string decoded = run_command("ffmpeg -nostdin -v error -ss 3 -i '" + url("/video.mp4") +
                                    "' -frames:v 5 -f null - 2>&1; echo status=$?");
  EXPECT_NE(decoded.find("status=0"), std::string::npos) << decoded;

  // The index of this MP4 sits at its end, so the readers had to ask for ranges past the start.
  int seeks = 0;
  for (const auto& line : nginx_->access_log()) {
    std::smatch match;
    if (std::regex_search(line, match,
                          std::regex("^/video\\.mp4\\|206\\|[0-9]+\\|bytes=([0-9]+)-")) &&
        std::stol(match[1].str()) > 0) {
      ++seeks;
    }
  }
  EXPECT_GT(seeks, 0);
}

TEST_F(NginxRelay, StalledElementHoldsBackTheTransferAndClosingAbandonsIt) {
  constexpr std::size_t big = std::size_t{512} << 20;
  std::ofstream(nginx_->www() / "big.bin").close();
  std::filesystem::resize_file(nginx_->www() / "big.bin", big);
  const long before = testing::resident_bytes(bridge_->pid());
  {
    RawConnection element(port_);
    ASSERT_TRUE(element.send(media_request(port_, media("/big.bin"))));
    auto first = element.receive_some(4096);
    ASSERT_TRUE(first && first->rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
    // The element reads nothing more. A relay that gathered the body would keep pulling from
    // nginx and grow by hundreds of MiB; a backpressured one stalls once the socket buffers on
    // the way are full (a few MiB each). Sanitizer builds keep freed memory a while, hence the
    // loose bound on memory; the bytes nginx managed to send tell more.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_LT(testing::resident_bytes(bridge_->pid()) - before, 128l << 20);
  }
  // The element has gone: nginx logs the request as ended long before its 512 MiB were sent.
  std::optional<std::string> logged;
  for (int i = 0; i < 500 && !logged; ++i) {
    for (const auto& line : nginx_->access_log()) {
      if (line.rfind("/big.bin|", 0) == 0) logged = line;
    }
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(logged);
  std::size_t sent = std::stoul(logged->substr(logged->find('|', 9) + 1));
  EXPECT_LT(sent, std::size_t{48} << 20) << *logged;

  // And the proxy goes on serving.
  std::string answer =
      round_trip(port_, media_request(port_, media("/video.mp4"), "Range: bytes=0-1\r\n"));
  EXPECT_EQ(answer.substr(answer.size() - 2), video_.substr(0, 2));
}

// An element that stalls past the relay's patience loses its service connection; when it reads
// again the rest comes from a range request guarded by the first answer's validator. Whatever
// happens in between, the element sees its body byte for byte, or a short one if the file
// changed, never a mix.
TEST_F(NginxRelay, AStalledElementGetsTheRestFromAContinuationByteForByte) {
  constexpr std::size_t size = std::size_t{8} << 20;
  std::string pattern(size, '\0');
  for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto file = nginx_->www() / "stall.bin";
  struct Case {
    const char* name;
    std::string range_line;
    std::size_t first_byte;
    int stalls;
    bool file_changes;
  } cases[] = {
      {"whole file, one stall", "", 0, 1, false},
      {"a range, two stalls", "Range: bytes=1000-\r\n", 1000, 2, false},
      {"the file changes while stalled", "", 0, 1, true},
  };
  constexpr auto stall = std::chrono::milliseconds(1800);
  for (const Case& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << pattern;
    const auto lines_before = nginx_->access_log().size();
    RawConnection element(RawConnection::Unconnected{});
    int small = 16384;
    ::setsockopt(element.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(element.connect_to(port_)) << c.name;
    ASSERT_TRUE(element.send(media_request(port_, media("/stall.bin"), c.range_line))) << c.name;
    std::string answer;
    for (int i = 0; i < c.stalls; ++i) {
      // Read a little, then nothing for longer than the relay waits.
      const std::size_t target = answer.size() + 100000;
      while (answer.size() < target) {
        auto piece = element.receive_some(16384);
        ASSERT_TRUE(piece && !piece->empty()) << c.name;
        answer += *piece;
      }
      std::this_thread::sleep_for(stall);
      if (c.file_changes && i == 0) {
        std::string changed = pattern;
        for (char& byte : changed) byte = static_cast<char>(~byte);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
        std::filesystem::last_write_time(
            file, std::filesystem::last_write_time(file) + std::chrono::seconds(10));
      }
    }
    bool closed = false;
    answer += element.receive_all(&closed);
    EXPECT_TRUE(closed) << c.name;
    const std::size_t body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.name;
    const std::string_view body = std::string_view(answer).substr(body_at + 4);
    const std::string_view expected = std::string_view(pattern).substr(c.first_byte);
    if (c.file_changes) {
      EXPECT_LT(body.size(), expected.size()) << c.name;
      EXPECT_TRUE(expected.substr(0, body.size()) == body) << c.name << ": a mix of two files";
    } else {
      EXPECT_EQ(body.size(), expected.size()) << c.name;
      EXPECT_TRUE(body == expected) << c.name;
    }
    // The service saw the first request cut short and then a range for the rest of the file.
    auto lines = nginx_->access_log_with_at_least(lines_before + 1 + c.stalls);
    std::vector<std::string> ours;
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
      if (lines[i].rfind("/stall.bin|", 0) == 0) ours.push_back(lines[i]);
    }
    ASSERT_EQ(ours.size(), 1u + c.stalls) << c.name;
    std::size_t next = c.first_byte;
    for (int i = 0; i < c.stalls; ++i) {
      auto sent = std::stoul(ours[i].substr(ours[i].find('|', 11) + 1));
      next += sent;
      EXPECT_LT(next, size) << c.name << ": the transfer was not let go";
    }
    const std::string asked = "|bytes=";
    EXPECT_NE(ours.back().find(asked), std::string::npos) << ours.back();
    EXPECT_NE(ours.back().find(c.file_changes ? "|200|" : "|206|"), std::string::npos)
        << ours.back();
  }
}

// A continuation carries the token the relay copied, as its first request did, but never one the
// user has withdrawn since (signed out): the element then gets a short body instead.
TEST_F(NginxRelay, AContinuationNeverSendsAWithdrawnToken) {
  constexpr std::size_t size = std::size_t{8} << 20;
  std::string pattern(size, '\0');
  for (std::size_t i = 0; i < size; ++i) pattern[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(nginx_->www() / "signed.bin", std::ios::binary) << pattern;
  struct Case {
    const char* name;
    std::vector<std::string> tokens_while_stalled;
    bool continued;
  } cases[] = {
      {"replaced", {"second"}, true},
      {"withdrawn", {""}, false},
      {"withdrawn, then signed in again", {"", "third"}, false},
  };
  for (const Case& c : cases) {
    bridge_->set_token("first");
    const auto lines_before = nginx_->access_log().size();
    RawConnection element(RawConnection::Unconnected{});
    int small = 16384;
    ::setsockopt(element.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(element.connect_to(port_)) << c.name;
    ASSERT_TRUE(element.send(media_request(port_, media("/signed.bin")))) << c.name;
    std::string answer;
    while (answer.size() < 100000) {
      auto piece = element.receive_some(16384);
      ASSERT_TRUE(piece && !piece->empty()) << c.name;
      answer += *piece;
    }
    // Stalled past the relay's patience: its transfer is let go (nginx logs it as ended).
    nginx_->access_log_with_at_least(lines_before + 1);
    for (const std::string& token : c.tokens_while_stalled) bridge_->set_token(token);
    bool closed = false;
    answer += element.receive_all(&closed);
    EXPECT_TRUE(closed) << c.name;
    const std::size_t body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.name;
    const std::string_view body = std::string_view(answer).substr(body_at + 4);
    EXPECT_EQ(body.size() == size, c.continued) << c.name << ": " << body.size() << " bytes";
    EXPECT_TRUE(body == std::string_view(pattern).substr(0, body.size())) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto lines = nginx_->access_log();
    std::vector<std::string> ours;
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
      if (lines[i].rfind("/signed.bin|", 0) == 0) ours.push_back(lines[i]);
    }
    ASSERT_EQ(ours.size(), c.continued ? 2u : 1u) << c.name;
    for (const std::string& line : ours) {
      EXPECT_NE(line.find("|Bearer first|"), std::string::npos) << c.name << ": " << line;
    }
  }
}

// Elements that stalled until their transfers were let go, and then close: their sockets turn
// writable as they go, which must not read as "the element takes more" and send the service a
// request for the rest that nobody will read. An element that ended its stream with its request
// and then closes is gone as well, although its end was seen long before.
TEST_F(NginxRelay, StalledElementsThatLeaveAskTheServiceForNothingMore) {
  std::ofstream(nginx_->www() / "left.bin").close();
  std::filesystem::resize_file(nginx_->www() / "left.bin", std::size_t{64} << 20);
  for (bool half_closed_first : {false, true}) {
    const auto lines_before = nginx_->access_log().size();
    constexpr int count = 20;
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < count; ++i) {
      auto element = std::make_unique<RawConnection>(RawConnection::Unconnected{});
      int size = 4096;
      ::setsockopt(element->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ASSERT_TRUE(element->connect_to(port_));
      std::string request = media_request(port_, media("/left.bin"));
      if (half_closed_first) {
        // The end of its stream ends the head, as in HalfClosedElementGetsTheWholeBody.
        request.resize(request.size() - 2);
        ASSERT_TRUE(element->send(request));
        ::shutdown(element->fd(), SHUT_WR);
      } else {
        ASSERT_TRUE(element->send(request));
      }
      stalled.push_back(std::move(element));
    }
    for (auto& element : stalled) {
      auto head = element->receive_some(1024);
      ASSERT_TRUE(head && head->rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
    }
    // Every transfer is let go; then the elements leave.
    auto lines = nginx_->access_log_with_at_least(lines_before + count);
    stalled.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    lines = nginx_->access_log();
    int originals = 0, continuations = 0;
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
      if (lines[i].rfind("/left.bin|", 0) != 0) continue;
      ++(lines[i].find("|bytes=") == std::string::npos ? originals : continuations);
    }
    EXPECT_EQ(originals, count) << "half-closed first: " << half_closed_first;
    EXPECT_EQ(continuations, 0) << "half-closed first: " << half_closed_first;
  }
}

TEST_F(NginxRelay, AFreshRequestIsAnsweredInItsUsualTimeWhileAThousandStreamsStall) {
#if defined(__SANITIZE_ADDRESS__)
  // A thousand TLS transfers under the sanitizers take the machine's time, not the relay's.
  GTEST_SKIP() << "timing of a thousand streams is checked in the release build";
#endif
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1200) GTEST_SKIP() << "too few descriptors for a thousand connections";
  std::ofstream(nginx_->www() / "big.bin").close();
  std::filesystem::resize_file(nginx_->www() / "big.bin", std::size_t{256} << 20);

  const std::string fresh = media_request(port_, media("/video.mp4"), "Range: bytes=0-1\r\n");
  auto answer_time = [&] {
    auto start = std::chrono::steady_clock::now();
    std::string answer = round_trip(port_, fresh);
    EXPECT_EQ(answer.substr(answer.size() >= 2 ? answer.size() - 2 : 0), video_.substr(0, 2));
    return std::chrono::steady_clock::now() - start;
  };
  answer_time();
  // The usual time: the slowest of a few while nothing else is going on (sanitizer builds and a
  // loaded machine make it long, hence the bound below in multiples of it).
  auto usual = answer_time();
  for (int i = 0; i < 4; ++i) usual = std::max(usual, answer_time());
  const auto bound =
      std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(2), 20 * usual);

  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 1000; ++i) {
    auto element = std::make_unique<RawConnection>(RawConnection::Unconnected{});
    // A small receive buffer, so each stream stalls after a few KiB.
    int size = 4096;
    ::setsockopt(element->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_TRUE(element->connect_to(port_)) << i;
    ASSERT_TRUE(element->send(media_request(port_, media("/big.bin")))) << i;
    stalled.push_back(std::move(element));
  }
  for (auto& element : stalled) {
    auto head = element->receive_some(1024);
    ASSERT_TRUE(head && head->rfind("HTTP/1.1 200 OK\r\n", 0) == 0);
  }
  // The stalled streams cost the loops nothing while they wait: every fresh request still
  // takes about its usual time (the benchmark measures the percentiles).
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer checks these paths for races; its slowdown makes their time meaningless.
  constexpr bool timed = false;
#else
  constexpr bool timed = true;
#endif
  for (int i = 0; i < 20; ++i) {
    auto took = answer_time();
    if (timed) {
      EXPECT_LT(took, bound) << i << ": "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms, usually "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(usual).count()
                             << " ms";
    }
  }
}

// Many streams whose transfers end together leave many connections idle at once, far more than
// the profile keeps; those beyond its limit are ended a moment later, and their descriptors must
// go then, although nothing more happens on the loops that hold them. Streams that stall until
// their transfers are let go, and then close, take their connections along.
TEST_F(NginxRelay, ConnectionsManyStreamsLeaveBehindGiveBackTheirDescriptors) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  constexpr int streams = 200;
  if (limit.rlim_cur < 3 * streams) GTEST_SKIP() << "too few descriptors for the streams";
  // The short body fits in the socket buffers on the way, so its transfer ends while the
  // element reads nothing; the long one stalls.
  std::ofstream(nginx_->www() / "short.bin") << std::string(100 << 10, 's');
  std::ofstream(nginx_->www() / "long.bin").close();
  std::filesystem::resize_file(nginx_->www() / "long.bin", std::size_t{64} << 20);
  struct Case {
    const char* path;
  };
  for (const Case& c : {Case{"/short.bin"}, Case{"/long.bin"}}) {
    const int before = testing::process_descriptors(bridge_->pid()).connections();
    const auto lines_before = nginx_->access_log().size();
    std::vector<std::unique_ptr<RawConnection>> elements;
    for (int i = 0; i < streams; ++i) {
      auto element = std::make_unique<RawConnection>(RawConnection::Unconnected{});
      int size = 4096;
      ::setsockopt(element->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      ASSERT_TRUE(element->connect_to(port_)) << c.path << " " << i;
      ASSERT_TRUE(element->send(media_request(port_, media(c.path)))) << c.path << " " << i;
      elements.push_back(std::move(element));
    }
    for (auto& element : elements) {
      auto head = element->receive_some(1024);
      ASSERT_TRUE(head && head->rfind("HTTP/1.1 200 OK\r\n", 0) == 0) << c.path;
    }
    // nginx logs each request once its transfer has ended, or been let go.
    ASSERT_GE(nginx_->access_log_with_at_least(lines_before + streams).size(),
              lines_before + streams)
        << c.path;
    elements.clear();
    const auto closed = std::chrono::steady_clock::now();
    int held = testing::process_descriptors(bridge_->pid()).connections() - before;
    while (held > http::detail::idle_connections_per_profile &&
           std::chrono::steady_clock::now() - closed < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      held = testing::process_descriptors(bridge_->pid()).connections() - before;
    }
    EXPECT_LE(held, http::detail::idle_connections_per_profile) << c.path;
  }
}

// The hand-written upstream: one TLS server whose answers the relay must take apart.
class OddUpstreamRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zuno-odd-XXXXXX";
    ASSERT_TRUE(::mkdtemp(name));
    dir_ = name;
    certificates_ = testing::TestCertificates::make(dir_);
    ASSERT_FALSE(certificates_.ca.empty());
    upstream_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", ZUNO_SOURCE_DIR "/tests/proxy/broken_upstream.py",
        certificates_.certificate.string(), certificates_.key.string()});
    auto line = upstream_->read_line();
    ASSERT_TRUE(line);
    upstream_port_ = nlohmann::json::parse(*line)["port"].get<int>();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string origin() const { return "https://localhost:" + std::to_string(upstream_port_); }

  std::filesystem::path dir_;
  testing::TestCertificates certificates_;
  std::unique_ptr<testing::ChildProcess> upstream_;
  int upstream_port_ = 0;
};

TEST_F(OddUpstreamRelay, FramesOddAnswers) {
  BridgeProcess bridge(origin(), certificates_.ca.string());
  const int port = bridge.proxy_port();
  ASSERT_NE(port, 0);
  std::string body;
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
  }
  const std::string close = "Connection: close\r\n";
  struct Case {
    const char* path;
    std::string answer;
  };
  const Case cases[] = {
      {"/status-299", "HTTP/1.1 299 OK\r\n" + close + "content-length: 2\r\n\r\nok"},
      {"/non-ascii-type", "HTTP/1.1 200 OK\r\n" + close +
                              "content-length: 1024\r\naccept-ranges: bytes\r\n\r\n" + body},
      {"/two-types", "HTTP/1.1 200 OK\r\n" + close +
                         "content-type: video/webm\r\ncontent-length: 5\r\n\r\nfirst"},
      {"/chunked", "HTTP/1.1 200 OK\r\n" + close +
                       "content-type: application/octet-stream\r\n\r\n" + body + "xxxxxxx" +
                       body.substr(0, 300)},
      {"/reset", "HTTP/1.1 200 OK\r\n" + close +
                     "content-type: video/mp4\r\ncontent-length: 100000\r\n\r\n" +
                     std::string(40000, 'r')},
      {"/slow-head", "HTTP/1.1 204 No Content\r\n" + close + "\r\n"},
  };
  for (const Case& c : cases) {
    const std::string answer = round_trip(port, media_request(port, origin() + c.path));
    EXPECT_TRUE(answer == c.answer)
        << c.path << ": " << answer.size() << " bytes, head "
        << answer.substr(0, answer.find("\r\n\r\n")) << ", ending "
        << answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 40));
  }
}

TEST_F(OddUpstreamRelay, UpstreamRequestCarriesTheFourHeadersInOrder) {
  BridgeProcess bridge(origin(), certificates_.ca.string());
  const int port = bridge.proxy_port();
  ASSERT_NE(port, 0);
  bridge.set_token("tok");
  // An empty Range line is passed on empty, not dropped.
  std::string answer = round_trip(port, media_request(port, origin() + "/echo", "Range:\r\n"));
  const std::string upstream_head = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_EQ(upstream_head.rfind("GET /echo HTTP/1.1\r\n", 0), 0u) << upstream_head;
  std::size_t at = 0;
  for (const std::string& line :
       {"Origin: " + origin(), "Referer: " + origin() + "/communication",
        std::string("Authorization: Bearer tok"), std::string("Range:")}) {
    std::size_t found = upstream_head.find("\r\n" + line, at);
    ASSERT_NE(found, std::string::npos) << line << " after " << at << " in " << upstream_head;
    at = found + 2;
  }
  EXPECT_TRUE(std::regex_search(upstream_head, std::regex("\r\nRange: ?\r\n"))) << upstream_head;
  // Bodies are relayed byte for byte: no content coding is asked for.
  EXPECT_EQ(upstream_head.find("Accept-Encoding"), std::string::npos) << upstream_head;
}

TEST_F(OddUpstreamRelay, TargetsWithSpacesAndNonAsciiGoUpstreamEscaped) {
  BridgeProcess bridge(origin(), certificates_.ca.string());
  const int port = bridge.proxy_port();
  ASSERT_NE(port, 0);
  // "+" in the url value is a space; the page's own "%2B" is a plus.
  const std::string value = testing::percent_encode(origin() + "/echo/a") + "+" +
                            testing::percent_encode("b c/\xC3\xA9?q=\xD0\xBF+x");
  std::string answer = round_trip(port, "GET /?url=" + value + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                            std::to_string(port) + "\r\n\r\n");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  const std::string upstream_head = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_EQ(upstream_head.rfind("GET /echo/a%20b%20c/%C3%A9?q=%D0%BF+x HTTP/1.1\r\n", 0), 0u)
      << upstream_head;
}

// The body broken_upstream.py's /cut/ paths serve.
std::string cut_body() {
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + (i >> 9)));
  return body;
}

// The service breaks a body off part way; the relay asks for the rest with If-Range and joins
// what comes back only when it is exactly the rest of the same representation. The element gets
// the whole file, or a short body that is all of it as far as it goes: never a byte of anything
// else.
TEST_F(OddUpstreamRelay, ABrokenOffBodyIsContinuedOnlyWithTheRestOfTheSameRepresentation) {
  BridgeProcess bridge(origin(), certificates_.ca.string());
  const int port = bridge.proxy_port();
  ASSERT_NE(port, 0);
  const std::string file = cut_body();
  struct Case {
    const char* name;
    bool asks_for_the_rest;
    bool whole;
  };
  const Case cases[] = {
      {"same", true, true},
      {"chunked", true, true},
      {"redirect-same", true, true},
      {"date-old", true, true},
      // Two requests for the rest get no answer; the next attempt does.
      {"flaky-same", true, true},
      // No byte for ten seconds while the element waits.
      {"silent-same", true, true},
      {"whole-again", true, false},
      {"other-range", true, false},
      {"other-tag", true, false},
      {"weak-tag", true, false},
      {"other-length", true, false},
      {"gzip", true, false},
      {"unauthorised", true, false},
      {"not-satisfiable", true, false},
      {"redirect-other", true, false},
      {"ignores-if-range", true, false},
      // No strong validator: nothing to ask with.
      {"date-fresh", false, false},
      {"no-validator", false, false},
  };
  for (const Case& c : cases) {
    const std::string answer = round_trip(port, media_request(port, origin() + "/cut/" + c.name));
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
        << c.name << ": " << answer.substr(0, 200);
    const std::size_t body_at = answer.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos) << c.name;
    const std::string_view body = std::string_view(answer).substr(body_at + 4);
    if (c.whole) {
      EXPECT_EQ(body.size(), file.size()) << c.name;
      EXPECT_TRUE(body == file) << c.name;
    } else {
      EXPECT_LT(body.size(), file.size()) << c.name;
      EXPECT_TRUE(body == std::string_view(file).substr(0, body.size()))
          << c.name << ": bytes of another representation";
    }
    // What the service was asked: the first request, then (where there is a strong validator)
    // the rest of the file under that validator. Each request is reported before its answer.
    std::vector<nlohmann::json> asked;
    while (auto line = upstream_->read_line(std::chrono::milliseconds(200))) {
      asked.push_back(nlohmann::json::parse(*line));
    }
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked.front(),
              nlohmann::json(
                  {{"cut", c.name}, {"range", nullptr}, {"if_range", nullptr}, {"moved", false}}))
        << c.name;
    EXPECT_EQ(asked.size() > 1, c.asks_for_the_rest) << c.name;
    for (std::size_t i = 1; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i]["if_range"],
                std::string_view(c.name) == "date-old" ? "Tue, 15 Dec 2026 10:00:00 GMT" : "\"v1\"")
          << c.name;
      const std::string range = asked[i]["range"];
      EXPECT_TRUE(std::regex_match(range, std::regex("bytes=[0-9]+-299999"))) << c.name << range;
    }
  }
}

// The rest of a broken-off body gets no answer at all: the relay tries again, a fresh attempt at
// least every two seconds, until the element leaves (nothing more is asked after that) or a
// minute has passed since the last byte (the element then sees a short body).
TEST_F(OddUpstreamRelay, ARestThatGetsNoAnswerIsAskedForUntilTheElementLeavesOrAMinuteHasPassed) {
  BridgeProcess bridge(origin(), certificates_.ca.string());
  const int port = bridge.proxy_port();
  ASSERT_NE(port, 0);
  using Clock = std::chrono::steady_clock;
  // Every request reported by the upstream until `until`, with when it came.
  auto requests_until = [&](Clock::time_point until) {
    std::vector<Clock::time_point> at;
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto line = upstream_->read_line(std::max(left, std::chrono::milliseconds(1)));
      if (line && nlohmann::json::parse(*line)["cut"] == "dead-rest") at.push_back(Clock::now());
    }
    return at;
  };
  {
    RawConnection element(port);
    ASSERT_TRUE(element.send(media_request(port, origin() + "/cut/dead-rest")));
    const auto asked = requests_until(Clock::now() + std::chrono::seconds(3));
    EXPECT_GE(asked.size(), 3u) << "the first request and at least one attempt for the rest";
  }
  EXPECT_TRUE(requests_until(Clock::now() + std::chrono::seconds(4)).empty())
      << "the rest was asked for after the element had left";

  RawConnection element(port);
  const auto start = Clock::now();
  ASSERT_TRUE(element.send(media_request(port, origin() + "/cut/dead-rest")));
  std::string answer;
  std::thread reader([&] {
    bool closed = false;
    answer = element.receive_all(&closed, std::chrono::seconds(90));
  });
  const auto asked = requests_until(start + std::chrono::seconds(66));
  reader.join();
  const std::size_t body_at = answer.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(answer.size() - body_at - 4, 100000u) << "a short body: what came before the reset";
  ASSERT_GE(asked.size(), 2u);
  EXPECT_GE(asked.back() - asked.front(), std::chrono::seconds(57));
  EXPECT_LE(asked.back() - asked.front(), std::chrono::seconds(61));
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_LE(asked[i] - asked[i - 1], std::chrono::milliseconds(2500)) << i;
  }
}

// TCP connections (listening sockets left out) the process holds open, as the kernel's tables
// list them.
int open_sockets(pid_t pid) {
  const auto held = testing::process_descriptors(pid).tcp;
  return static_cast<int>(std::count_if(held.begin(), held.end(),
                                        [](const testing::TcpSocket& s) { return s.state != 10; }));
}

TEST_F(OddUpstreamRelay, AnElementThatLeavesTakesItsTransferAlongAtOnce) {
  BridgeProcess bridge(origin(), certificates_.ca.string());
  const int port = bridge.proxy_port();
  ASSERT_NE(port, 0);
  struct Case {
    const char* path;
    bool head_first;  // the service has answered the head before the element leaves
  };
  for (const Case& c : {Case{"/head-then-silence", true}, Case{"/silence", false}}) {
    const int sockets_before = open_sockets(bridge.pid());
    {
      RawConnection element(port);
      ASSERT_TRUE(element.send(media_request(port, origin() + c.path)));
      auto arrived = upstream_->read_line(std::chrono::seconds(10));
      ASSERT_TRUE(arrived) << c.path;
      EXPECT_EQ(nlohmann::json::parse(*arrived), nlohmann::json({{"request", c.path}}));
      if (c.head_first) {
        auto head = element.receive_some(4096);
        ASSERT_TRUE(head && head->rfind("HTTP/1.1 200 OK\r\n", 0) == 0) << c.path;
      } else {
        EXPECT_FALSE(element.receive_some(1, std::chrono::milliseconds(300))) << c.path;
      }
      EXPECT_EQ(open_sockets(bridge.pid()), sockets_before + 2) << c.path;
    }
    // Within a second the service sees its connection closed and the relay's task has let go
    // of both sockets; nothing waits for the silent service to finish.
    const auto left = std::chrono::steady_clock::now();
    auto closed = upstream_->read_line(std::chrono::seconds(1));
    ASSERT_TRUE(closed) << c.path << ": the upstream connection stayed open";
    EXPECT_EQ(nlohmann::json::parse(*closed), nlohmann::json({{"closed", c.path}}));
    int sockets = open_sockets(bridge.pid());
    while (sockets != sockets_before &&
           std::chrono::steady_clock::now() - left < std::chrono::seconds(1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sockets = open_sockets(bridge.pid());
    }
    EXPECT_EQ(sockets, sockets_before) << c.path;
  }
  // And the proxy goes on serving.
  EXPECT_EQ(round_trip(port, media_request(port, origin() + "/status-299")),
            "HTTP/1.1 299 OK\r\nConnection: close\r\ncontent-length: 2\r\n\r\nok");
}

TEST_F(OddUpstreamRelay, AnswersBadGatewayWhenTheServiceCantBeReached) {
  const int closed_port = testing::pick_free_port();
  BridgeProcess bridge("https://localhost:" + std::to_string(closed_port),
                       certificates_.ca.string());
  const int port = bridge.proxy_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(
      round_trip(
          port, media_request(port, "https://localhost:" + std::to_string(closed_port) + "/a.mp4")),
      bad_gateway);
}

TEST_F(OddUpstreamRelay, FallsBackToTheDirectProfileWhenTheDefaultRouteFails) {
  // A proxy that hangs up on everyone, for the default profile only.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  std::atomic<int> hung_up{0};
  std::thread refuser([&] {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      ++hung_up;
      ::close(fd);
    }
  });

  {
    BridgeProcess bridge(
        origin(), certificates_.ca.string(),
        {{"https_proxy", proxy}, {"HTTPS_PROXY", proxy}, {"NO_PROXY", ""}, {"no_proxy", ""}});
    const int port = bridge.proxy_port();
    ASSERT_NE(port, 0);
    bridge.set_token("direct");
    std::string answer = round_trip(port, media_request(port, origin() + "/echo"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n"
                           "Connection: close\r\ncontent-type: text/plain\r\n",
                           0),
              0u)
        << answer;
    EXPECT_NE(answer.find("Authorization: Bearer direct\r\n"), std::string::npos) << answer;
    EXPECT_GE(hung_up.load(), 1);
  }
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  refuser.join();
}

}  // namespace
}  // namespace zuno
