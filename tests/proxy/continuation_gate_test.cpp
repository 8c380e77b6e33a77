#include "proxy/continuation_gate.h"

#include <gtest/gtest.h>

namespace zuno {
namespace {

using Clock = ContinuationGate::Clock;
using Outcome = ContinuationGate::Outcome;
using std::chrono::milliseconds;

// Many relays whose bodies broke off together: while answers come they go a few at a time,
// and once an attempt has had no answer, the path is probed by one at a time, at most one per
// spacing, until one is answered.
TEST(ContinuationGate, AFailingPathIsProbedOneAtATimeAndAnAnswerOpensItForAll) {
  ContinuationGate gate;
  const Clock::time_point start{};
  auto admitted = [&](Clock::time_point now, int asking) {
    int yes = 0;
    for (int i = 0; i < asking; ++i) yes += gate.admit(now);
    return yes;
  };
  // Unknown path: a few at once, the rest wait for answers.
  EXPECT_EQ(admitted(start, 100), static_cast<int>(ContinuationGate::max_unanswered));
  gate.settle(Outcome::answered);
  EXPECT_EQ(admitted(start, 100), 1);
  // No answer: one probe, and not before the spacing since the last one.
  gate.settle(Outcome::unanswered);
  for (int i = 0; i < 3; ++i) gate.settle(Outcome::dropped);
  EXPECT_EQ(admitted(start + milliseconds(100), 100), 0);
  EXPECT_EQ(admitted(start + ContinuationGate::probe_spacing, 100), 1);
  // While the probe is out, nobody else goes, however long it takes.
  EXPECT_EQ(admitted(start + 3 * ContinuationGate::probe_spacing, 100), 0);
  gate.settle(Outcome::unanswered);
  EXPECT_EQ(admitted(start + 3 * ContinuationGate::probe_spacing, 100), 1);
  // A probe whose relay ended says nothing of the path: the next waits for the spacing.
  gate.settle(Outcome::dropped);
  EXPECT_EQ(admitted(start + 3 * ContinuationGate::probe_spacing + milliseconds(10), 100), 0);
  EXPECT_EQ(admitted(start + 4 * ContinuationGate::probe_spacing, 100), 1);
  // The path answers again: the others go at once.
  gate.settle(Outcome::answered);
  EXPECT_EQ(admitted(start + 4 * ContinuationGate::probe_spacing, 100),
            static_cast<int>(ContinuationGate::max_unanswered));
}

}  // namespace
}  // namespace zuno
