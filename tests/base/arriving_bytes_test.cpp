/*
 * Exercises a buffer of known size that is filled piece by piece, in any order, while a reader
 * uses the part at the front that has no gaps. A writer claims a piece with start_piece, fills it
 * and calls finish_piece; the reader looks at front and, when it has read everything ready, leaves
 * a callback with wake_after. The first tests take these steps on one thread, the last with four
 * writers at once.
 */
#include "base/arriving_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace zuno {
namespace {

// Writes `value` over the piece at `offset` and marks it written.
bool write_piece(ArrivingBytes& bytes, std::size_t offset, std::uint8_t value) {
  // An empty result means the piece was refused, and finish_piece must then not be called for it.
  auto place = bytes.start_piece(offset);
  if (!place) return false;
  std::fill(place->begin(), place->end(), value);
  bytes.finish_piece(offset);
  return true;
}

TEST(ArrivingBytes, TheFrontGrowsOnlyOverPiecesWrittenWithoutAGap) {
  auto bytes = ArrivingBytes::make(10, 4);  // pieces at 0, 4 and 8 (two bytes)
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->front().ready, 0u);
  ASSERT_TRUE(write_piece(*bytes, 8, 3));
  EXPECT_EQ(bytes->front().ready, 0u) << "the last piece alone";
  // Pieces 4 and 8 are now written, yet nothing is ready until piece 0 is; finishing that one
  // moves the front from 0 to 10 in one step.
  ASSERT_TRUE(write_piece(*bytes, 4, 2));
  EXPECT_EQ(bytes->front().ready, 0u) << "still a gap at the start";
  auto first = bytes->start_piece(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(bytes->front().ready, 0u) << "a piece being written is not ready";
  std::fill(first->begin(), first->end(), std::uint8_t{1});
  bytes->finish_piece(0);
  auto front = bytes->front();
  EXPECT_EQ(front.ready, 10u);
  EXPECT_FALSE(front.failed);
  EXPECT_TRUE(bytes->complete());
  std::vector<std::uint8_t> all(front.data, front.data + front.ready);
  EXPECT_EQ(all, (std::vector<std::uint8_t>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3}));

  // With no bytes to wait for, the buffer is complete from the start and has no piece to hand out,
  // not even at offset 0.
  auto empty = ArrivingBytes::make(0, 4);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->complete());
  EXPECT_FALSE(empty->start_piece(0));
}

TEST(ArrivingBytes, EachPlaceIsHandedOutOnceAndOnlyWherePiecesStart) {
  auto bytes = ArrivingBytes::make(10, 4);
  ASSERT_TRUE(bytes);
  struct Case {
    const char* what;
    std::size_t offset;
    std::size_t size;  // 0: refused
  };
  // The rows run in order on one buffer, so the second is refused because the first has claimed
  // the place.
  const Case cases[] = {
      {"the first piece", 0, 4},      {"the same piece again", 0, 0}, {"inside a piece", 5, 0},
      {"the short last piece", 8, 2}, {"at the total", 10, 0},        {"past the total", 12, 0},
      {"the middle piece", 4, 4},
  };
  for (const auto& c : cases) {
    auto place = bytes->start_piece(c.offset);
    if (c.size == 0) {
      EXPECT_FALSE(place) << c.what;
    } else {
      ASSERT_TRUE(place) << c.what;
      EXPECT_EQ(place->size(), c.size) << c.what;
    }
  }
  bytes->finish_piece(0);
  EXPECT_FALSE(bytes->start_piece(0)) << "a written piece";
  bytes->finish_piece(5);  // not a piece: nothing changes
  // Pieces 4 and 8 were claimed above but not finished, so only the first four bytes count.
  EXPECT_EQ(bytes->front().ready, 4u);
}

TEST(ArrivingBytes, AWaitingReaderIsWokenOnceByMoreBytesOrByTheFailure) {
  auto bytes = ArrivingBytes::make(8, 4);
  ASSERT_TRUE(bytes);
  int woken = 0;
  auto wake = [&] { ++woken; };
  ASSERT_TRUE(bytes->wake_after(0, wake));
  ASSERT_TRUE(bytes->start_piece(4));
  bytes->finish_piece(4);
  EXPECT_EQ(woken, 0) << "the front did not move";
  ASSERT_TRUE(write_piece(*bytes, 0, 1));
  EXPECT_EQ(woken, 1);
  // A false return means the callback was not kept and the reader should look at front again: here
  // 8 bytes are ready and it has 0.
  EXPECT_FALSE(bytes->wake_after(0, wake)) << "bytes beyond what the reader has";
  EXPECT_FALSE(bytes->wake_after(8, wake)) << "nothing more will come";
  EXPECT_EQ(woken, 1) << "a wake that is not kept is not called";

  auto failing = ArrivingBytes::make(8, 4);
  ASSERT_TRUE(write_piece(*failing, 0, 1));
  // The reader has the 4 bytes that are ready, so the callback is kept and the failure is what
  // calls it.
  ASSERT_TRUE(failing->wake_after(4, wake));
  failing->fail();
  EXPECT_EQ(woken, 2);
  failing->fail();
  EXPECT_EQ(woken, 2) << "woken once";
  EXPECT_TRUE(failing->front().failed);
  EXPECT_EQ(failing->front().ready, 4u) << "what was ready stays readable";
  EXPECT_FALSE(failing->start_piece(4)) << "no piece is written after a failure";
  EXPECT_FALSE(failing->wake_after(4, wake));
}

// Writers on several threads, in no particular order, and a reader that waits to be woken: it
// reads every byte, in order, and never one of a piece still being written.
TEST(ArrivingBytes, ReaderFollowsWritersOnOtherThreads) {
  constexpr std::size_t piece = 4096;
  constexpr std::size_t pieces = 64;
  // The last piece is 100 bytes short, 3996 instead of 4096, so writers must go by the size of the
  // place they are given.
  constexpr std::size_t total = piece * pieces - 100;
  auto bytes = ArrivingBytes::make(total, piece);
  ASSERT_TRUE(bytes);
  std::vector<std::size_t> order(pieces);
  std::iota(order.begin(), order.end(), 0);
  // The first 32 pieces are taken from the highest down, so piece 0 comes 32nd and the front stays
  // at 0 until it is written.
  std::reverse(order.begin(), order.begin() + pieces / 2);
  std::vector<std::thread> writers;
  std::atomic<std::size_t> next{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      // The atomic counter gives each index to one writer, so no piece is claimed twice.
      for (std::size_t i; (i = next++) < pieces;) {
        std::size_t offset = order[i] * piece;
        auto place = bytes->start_piece(offset);
        ASSERT_TRUE(place);
        for (std::size_t k = 0; k < place->size(); ++k) {
          (*place)[k] = static_cast<std::uint8_t>((offset + k) * 7);
        }
        bytes->finish_piece(offset);
      }
    });
  }
  std::size_t have = 0;
  bool in_order = true;
  while (have < total) {
    auto front = bytes->front();
    for (; have < front.ready; ++have) {
      in_order = in_order && front.data[have] == static_cast<std::uint8_t>(have * 7);
    }
    // Atomic because a writer's thread may run the callback. It is captured by reference, so the
    // loop must not leave this scope before a kept callback has run.
    std::atomic<bool> woken{false};
    // Bytes that arrive after front was read make this return false, and the outer loop reads
    // again, so no wake-up is lost in between.
    if (bytes->wake_after(have, [&] { woken = true; })) {
      while (!woken) std::this_thread::yield();
    }
  }
  for (auto& writer : writers) writer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(have, total);
}

}  // namespace
}  // namespace zuno
