#include "shell/call_bytes.h"

#include <gtest/gtest.h>

namespace zuno::shell {
namespace {

using Bytes = CallBytesStore::Bytes;
constexpr std::string_view id = "0123456789abcdef0123456789abcdef";

TEST(CallBytesPath, ReadsTheIdTotalAndOffsetAndRefusesAnythingElse) {
  struct Case {
    std::string path;
    bool valid;
    std::size_t total;
    std::size_t offset;
  };
  const std::string base = "/call-bytes/" + std::string(id);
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

// Posts one piece the way the scheme's handler does: lend, append, give back.
bool post(CallBytesStore& store, std::string_view at_id, std::size_t total, std::size_t offset,
          const Bytes& piece, const void* view) {
  auto bytes = store.lend({std::string(at_id), total, offset}, view);
  if (!bytes) return false;
  bytes->insert(bytes->end(), piece.begin(), piece.end());
  return store.give_back(at_id, std::move(*bytes));
}

TEST(CallBytesStore, PiecesInOrderMakeBytesThatTheirViewTakesOnce) {
  CallBytesStore store;
  int view = 0;
  int other_view = 0;
  ASSERT_TRUE(post(store, id, 5, 0, {1, 2}, &view));
  EXPECT_FALSE(store.take(id, &view)) << "not whole yet";
  EXPECT_FALSE(post(store, id, 5, 2, {3}, &other_view));
  ASSERT_TRUE(post(store, id, 5, 2, {3, 4, 5}, &view));
  EXPECT_FALSE(store.take(id, &other_view));
  EXPECT_FALSE(store.take("ffffffffffffffffffffffffffffffff", &view));
  EXPECT_EQ(store.take(id, &view), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_FALSE(store.take(id, &view));
  EXPECT_EQ(store.entries(), 0u);

  ASSERT_TRUE(post(store, id, 0, 0, {}, &view));
  EXPECT_EQ(store.take(id, &view), Bytes{});
}

TEST(CallBytesStore, PiecesThatDoNotFollowOnAreRefused) {
  struct Case {
    const char* what;
    std::size_t total;
    std::size_t offset;
    Bytes piece;
  };
  // After a first piece of two bytes out of six.
  const Case cases[] = {
      {"a gap", 6, 3, {4}},
      {"an overlap", 6, 1, {2}},
      {"another total", 7, 2, {3}},
  };
  for (const auto& c : cases) {
    CallBytesStore store;
    int view = 0;
    ASSERT_TRUE(post(store, id, 6, 0, {1, 2}, &view));
    EXPECT_FALSE(post(store, id, c.total, c.offset, c.piece, &view)) << c.what;
    ASSERT_TRUE(post(store, id, 6, 2, {3, 4, 5, 6}, &view)) << c.what;
    EXPECT_EQ(store.take(id, &view), (Bytes{1, 2, 3, 4, 5, 6})) << c.what;
  }

  CallBytesStore store;
  int view = 0;
  ASSERT_TRUE(post(store, id, 4, 0, {1, 2}, &view));
  auto lent = store.lend({std::string(id), 4, 2}, &view);
  ASSERT_TRUE(lent);
  EXPECT_FALSE(store.lend({std::string(id), 4, 2}, &view))
      << "a second piece while the first is being read";
  EXPECT_FALSE(store.take(id, &view)) << "bytes being read";
  lent->insert(lent->end(), {3, 4, 5});
  EXPECT_FALSE(store.give_back(id, std::move(*lent))) << "past the total";
  EXPECT_EQ(store.entries(), 0u);
}

TEST(CallBytesStore, UnclaimedBytesAreDroppedByAgeAndByCount) {
  using Clock = CallBytesStore::Clock;
  CallBytesStore store;
  int view = 0;
  const Clock::time_point start{};
  auto put = [&](std::string at_id, Bytes bytes, Clock::time_point now) {
    auto lent = store.lend({at_id, bytes.size(), 0}, &view, now);
    ASSERT_TRUE(lent);
    ASSERT_TRUE(store.give_back(at_id, std::move(bytes), now));
  };
  put("old", {1}, start);
  put("young", {2}, start + CallBytesStore::max_age / 2);
  auto later = start + CallBytesStore::max_age + std::chrono::seconds(1);
  EXPECT_FALSE(store.take("old", &view, later));
  EXPECT_TRUE(store.take("young", &view, later));

  for (std::size_t i = 0; i <= CallBytesStore::max_entries; ++i) {
    put("body" + std::to_string(i), {static_cast<std::uint8_t>(i)}, later);
  }
  EXPECT_EQ(store.entries(), CallBytesStore::max_entries);
  EXPECT_FALSE(store.take("body0", &view, later));
  auto newest = store.take("body" + std::to_string(CallBytesStore::max_entries), &view, later);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->front(), CallBytesStore::max_entries);
}

TEST(CallBytesStore, AFirstPieceStartsTheIdAfresh) {
  CallBytesStore store;
  int view = 0;
  ASSERT_TRUE(post(store, id, 2, 0, {1, 2}, &view));
  ASSERT_TRUE(post(store, id, 1, 0, {9}, &view));
  EXPECT_EQ(store.entries(), 1u);
  EXPECT_EQ(store.take(id, &view), Bytes{9});
}

}  // namespace
}  // namespace zuno::shell
