#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace zuno {

// Paces the requests that continue broken-off bodies, for the whole process. When the path to
// the service fails, every relay's body breaks off together (a network change, a dead route);
// their continuations must not hammer the service, or a path that just came back, with one new
// connection per relay per attempt. So while the last continuation got no answer, one probe at
// a time goes out, at most one per `probe_spacing`, and the others wait for its outcome; while
// answers come, at most `max_unanswered` continuations wait for theirs at once.
class ContinuationGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t max_unanswered = 4;
  static constexpr std::chrono::milliseconds probe_spacing{2000};

  enum class Outcome {
    answered,    // the service answered, whatever the status
    unanswered,  // no answer: the connection failed or the answer did not come in time
    dropped,     // its relay ended first; says nothing of the path
  };

  // Whether a continuation may go out now; each yes is settled once.
  bool admit(Clock::time_point now);
  void settle(Outcome outcome);

 private:
  std::mutex lock_;
  std::size_t unanswered_ = 0;
  bool failing_ = false;
  Clock::time_point last_probe_{};
};

// The process's gate.
ContinuationGate& continuation_gate();

}  // namespace zuno
