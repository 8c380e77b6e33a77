/*
 * Counts admitted continuations under one mutex; the last outcome that wasn't dropped picks which
 * admission rule applies.
 */
#include "proxy/continuation_gate.h"

#include "base/no_destructor.h"

namespace zuno {

bool ContinuationGate::admit(Clock::time_point now) {
  std::lock_guard guard(lock_);
  if (failing_) {
    // Continuations admitted before the failure count here too, so the first probe waits until all
    // have settled.
    if (unanswered_ > 0 || now - last_probe_ < probe_spacing) return false;
    last_probe_ = now;
  } else if (unanswered_ >= max_unanswered) {
    return false;
  }
  ++unanswered_;
  return true;
}

void ContinuationGate::settle(Outcome outcome) {
  std::lock_guard guard(lock_);
  if (unanswered_ > 0) --unanswered_;
  // A dropped probe frees its slot but leaves the gate failing.
  if (outcome != Outcome::dropped) failing_ = outcome == Outcome::unanswered;
}

ContinuationGate& continuation_gate() {
  static NoDestructor<ContinuationGate> gate;
  return *gate;
}

}  // namespace zuno
