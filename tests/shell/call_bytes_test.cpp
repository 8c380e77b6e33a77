/*
 * Exercises the store that brings together a call and the bytes posted for it in pieces, in
 * whichever order they come. A path gives id, total and offset; the store hands out the place for
 * that piece, and the claim gives the call the same shared bytes, which show progress, completion
 * or failure. Times are passed in, so the age and gap limits are tested without waiting.
 */
#include "shell/call_bytes.h"

#include <gtest/gtest.h>

namespace zuno::shell {
namespace {

using Clock = CallBytesStore::Clock;
constexpr std::size_t piece = CallBytesStore::piece_size;
constexpr std::string_view id = "0123456789abcdef0123456789abcdef";

TEST(CallBytesPath, ReadsTheIdTotalAndOffsetAndRefusesAnythingElse) {
  struct Case {
    std::string path;
    bool valid;
    std::size_t total;
    std::size_t offset;
  };
  const std::string base = "/call-bytes/" + std::string(id);
  // An offset equal to the total is accepted, as in 0/0 and 5/5, but one past it is not. Numbers
  // need their plain decimal form without leading zeros and must fit size_t; the id is exactly 32
  // lowercase hex digits.
  const Case cases[] = {
      {base + "/52428800/2097152", true, 52428800, 2097152},
      {base + "/0/0", true, 0, 0},
      {base + "/5/5", true, 5, 5},
      {base + "/5/6", false, 0, 0},
      {base + "/5", false, 0, 0},
      {base + "/5/", false, 0, 0},
      {base + "/05/0", false, 0, 0},
      {base + "/5/1x", false, 0, 0},
      {base + "/-1/0", false, 0, 0},
      {base + "/99999999999999999999999/0", false, 0, 0},
      {"/call-bytes/0123456789ABCDEF0123456789abcdef/5/0", false, 0, 0},
      {"/call-bytes/0123456789abcdef/5/0", false, 0, 0},
      {"/call-bytes/" + std::string(id) + "0/5/0", false, 0, 0},
      {"/view-stopped", false, 0, 0},
      {"/other/" + std::string(id) + "/5/0", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto address = parse_call_bytes_path(c.path);
    ASSERT_EQ(address.has_value(), c.valid) << c.path;
    if (!c.valid) continue;
    EXPECT_EQ(address->id, id) << c.path;
    EXPECT_EQ(address->total, c.total) << c.path;
    EXPECT_EQ(address->offset, c.offset) << c.path;
  }
}

// Writes the piece at `offset` of `id` the way the scheme's handler does: the place handed out,
// filled, and the store told.
bool post(CallBytesStore& store, std::string_view at_id, std::size_t total, std::size_t offset,
          const void* view, Clock::time_point now = Clock::time_point{}) {
  // The store checks id, total and view here; start_piece then refuses a piece it already has. The
  // bytes must be filled before finish_piece, because that call lets readers count them as ready.
  auto bytes = store.bytes_for_piece({std::string(at_id), total, offset}, view, now);
  if (!bytes) return false;
  auto place = bytes->start_piece(offset);
  if (!place) return false;
  // Each byte is its offset in the whole, modulo 256, so a piece put in the wrong place can show
  // up as a wrong value.
  for (std::size_t k = 0; k < place->size(); ++k)
    (*place)[k] = static_cast<std::uint8_t>(offset + k);
  bytes->finish_piece(offset);
  store.piece_written(at_id, now);
  return true;
}

TEST(CallBytesStore, PiecesAndTheClaimMeetWhicheverComesFirst) {
  // Gives three pieces, at 0, piece and 2 * piece, the last only 3 bytes long.
  const std::size_t total = 2 * piece + 3;
  int view = 0;
  int other_view = 0;
  {
    // The message first: the call has the bytes before any piece, and sees them arrive.
    CallBytesStore store;
    auto claimed = store.claim(id, total, &view, Clock::time_point{});
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->front().ready, 0u);
    EXPECT_FALSE(store.claim(id, total, &view, Clock::time_point{})) << "claimed once only";
    EXPECT_FALSE(post(store, id, total, piece, &other_view)) << "a piece from another view";
    EXPECT_FALSE(post(store, id, total + 1, piece, &view)) << "a piece for another total";
    ASSERT_TRUE(post(store, id, total, 2 * piece, &view));
    ASSERT_TRUE(post(store, id, total, 0, &view));
    // ready counts the unbroken run from the start: the last piece has arrived too, but the middle
    // one is still absent.
    EXPECT_EQ(claimed->front().ready, piece);
    EXPECT_FALSE(post(store, id, total, 0, &view)) << "the same piece twice";
    ASSERT_TRUE(post(store, id, total, piece, &view));
    EXPECT_TRUE(claimed->complete());
    EXPECT_EQ(claimed->front().data[piece + 5], static_cast<std::uint8_t>(piece + 5));
    // The store lets go of its share once the bytes are whole and claimed, yet the id stays spent,
    // so the next claim and post are both refused.
    EXPECT_EQ(claimed.use_count(), 1) << "whole and claimed: the call alone holds them";
    EXPECT_FALSE(store.claim(id, total, &view, Clock::time_point{}))
        << "nor are they claimed again once whole";
    EXPECT_FALSE(post(store, id, total, 0, &view)) << "nor filled anew";
  }
  {
    // The pieces first, all of them: the claim gets them whole.
    CallBytesStore store;
    for (std::size_t offset = 0; offset < total; offset += piece) {
      ASSERT_TRUE(post(store, id, total, offset, &view));
    }
    const Clock::time_point start{};
    // A refused claim must not use the bytes up: after these three, the right view and total still
    // get them whole.
    EXPECT_FALSE(store.claim(id, total, &other_view, start));
    EXPECT_FALSE(store.claim(id, total - 1, &view, start));
    EXPECT_FALSE(store.claim("not an id", total, &view, start));
    auto claimed = store.claim(id, total, &view, start);
    ASSERT_TRUE(claimed);
    EXPECT_TRUE(claimed->complete());
    EXPECT_EQ(claimed.use_count(), 1);
  }
}

TEST(CallBytesStore, ClaimedBytesFailWhenAPieceFailsOrIsOverdue) {
  const std::size_t total = 3 * piece;
  int view = 0;
  const Clock::time_point start{};
  {
    CallBytesStore store;
    auto claimed = store.claim(id, total, &view, start);
    ASSERT_TRUE(post(store, id, total, 0, &view, start));
    store.fail(id);
    EXPECT_TRUE(claimed->front().failed);
    EXPECT_EQ(store.entries(), 0u);
  }
  {
    CallBytesStore store;
    auto claimed = store.claim(id, total, &view, start);
    // The gap is measured from the latest piece, not from the claim. With a piece at half a gap,
    // expiry at one gap finds only half a gap of silence; at one and a half gaps plus a second the
    // limit has passed.
    ASSERT_TRUE(post(store, id, total, 0, &view, start + CallBytesStore::max_gap / 2));
    store.expire(start + CallBytesStore::max_gap);
    EXPECT_FALSE(claimed->front().failed) << "a piece came in time";
    store.expire(start + CallBytesStore::max_gap / 2 + CallBytesStore::max_gap +
                 std::chrono::seconds(1));
    EXPECT_TRUE(claimed->front().failed) << "the next piece is overdue";
    EXPECT_EQ(claimed->front().ready, piece);
    EXPECT_EQ(store.entries(), 0u);
  }
}

TEST(CallBytesStore, UnclaimedBytesAreDroppedByAgeAndByCount) {
  CallBytesStore store;
  int view = 0;
  const Clock::time_point start{};
  auto name = [](std::size_t i) {
    std::string at_id(32, '0');
    // The index must stay within 0 to 15, one hex digit, which also bounds max_entries, since that
    // value is used as an index below.
    at_id.back() = "0123456789abcdef"[i];
    return at_id;
  };
  ASSERT_TRUE(post(store, name(0), 5, 0, &view, start));
  ASSERT_TRUE(post(store, name(1), 5, 0, &view, start + CallBytesStore::max_age / 2));
  // The first bytes are now max_age plus a second old, the second only half of max_age plus a
  // second.
  auto later = start + CallBytesStore::max_age + std::chrono::seconds(1);
  auto old = store.claim(name(0), 5, &view, later);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->complete()) << "dropped for its age: the claim finds fresh, empty bytes";
  auto young = store.claim(name(1), 5, &view, later);
  ASSERT_TRUE(young);
  EXPECT_TRUE(young->complete());

  CallBytesStore full;
  std::vector<std::shared_ptr<ArrivingBytes>> claimed;
  for (std::size_t i = 0; i < CallBytesStore::max_entries; ++i) {
    // Claimed but without any piece, these entries stay in the store, as whole ones would not. All
    // carry the same time, so the first one made counts as the oldest.
    claimed.push_back(full.claim(name(i), 2 * piece, &view, start));
    ASSERT_TRUE(claimed.back());
  }
  ASSERT_TRUE(post(full, name(CallBytesStore::max_entries), 2 * piece, 0, &view, start));
  EXPECT_EQ(full.entries(), CallBytesStore::max_entries);
  EXPECT_TRUE(claimed.front()->front().failed) << "the oldest made room, and its call ends";
  EXPECT_FALSE(claimed.back()->front().failed);
}

}  // namespace
}  // namespace zuno::shell
