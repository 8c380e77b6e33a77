#include "shell/call_bytes.h"

#include <gtest/gtest.h>

namespace zuno::shell {
namespace {

constexpr std::string_view id = "0123456789abcdef0123456789abcdef";

TEST(CallBytesPath, ReadsTheIdAndLengthAndRefusesAnythingElse) {
  struct Case {
    std::string path;
    bool valid;
    std::size_t length;
  };
  const std::string base = "/call-bytes/" + std::string(id);
  const Case cases[] = {
      {base + "/52428800", true, 52428800},
      {base + "/0", true, 0},
      {base + "/", false, 0},
      {base + "/012", false, 0},
      {base + "/12x", false, 0},
      {base + "/-1", false, 0},
      {base + "/99999999999999999999999", false, 0},
      {base, false, 0},
      {"/call-bytes/0123456789ABCDEF0123456789abcdef/5", false, 0},
      {"/call-bytes/0123456789abcdef/5", false, 0},
      {"/call-bytes/" + std::string(id) + "0/5", false, 0},
      {"/view-stopped", false, 0},
      {"/other/" + std::string(id) + "/5", false, 0},
  };
  for (const auto& c : cases) {
    auto address = parse_call_bytes_path(c.path);
    ASSERT_EQ(address.has_value(), c.valid) << c.path;
    if (!c.valid) continue;
    EXPECT_EQ(address->id, id) << c.path;
    EXPECT_EQ(address->length, c.length) << c.path;
  }
}

TEST(CallBytesStore, BytesAreTakenOnceByTheViewThatPostedThem) {
  CallBytesStore store;
  int view = 0;
  int other_view = 0;
  store.put(std::string(id), &view, {1, 2, 3});
  EXPECT_FALSE(store.take(id, &other_view));
  EXPECT_FALSE(store.take("ffffffffffffffffffffffffffffffff", &view));
  auto bytes = store.take(id, &view);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(store.take(id, &view));
  EXPECT_EQ(store.waiting(), 0u);
}

TEST(CallBytesStore, UnclaimedBodiesAreDroppedByAgeAndByCount) {
  using Clock = CallBytesStore::Clock;
  CallBytesStore store;
  int view = 0;
  const Clock::time_point start{};
  store.put("old", &view, {1}, start);
  store.put("young", &view, {2}, start + CallBytesStore::max_age / 2);
  auto later = start + CallBytesStore::max_age + std::chrono::seconds(1);
  EXPECT_FALSE(store.take("old", &view, later));
  EXPECT_TRUE(store.take("young", &view, later));

  for (std::size_t i = 0; i <= CallBytesStore::max_waiting; ++i) {
    store.put("body" + std::to_string(i), &view, {static_cast<std::uint8_t>(i)}, later);
  }
  EXPECT_EQ(store.waiting(), CallBytesStore::max_waiting);
  EXPECT_FALSE(store.take("body0", &view, later));
  auto newest = store.take("body" + std::to_string(CallBytesStore::max_waiting), &view, later);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->front(), CallBytesStore::max_waiting);
}

TEST(CallBytesStore, ASecondPostUnderTheSameIdReplacesTheFirst) {
  CallBytesStore store;
  int view = 0;
  store.put("same", &view, {1});
  store.put("same", &view, {2});
  EXPECT_EQ(store.waiting(), 1u);
  EXPECT_EQ(store.take("same", &view), (std::vector<std::uint8_t>{2}));
}

}  // namespace
}  // namespace zuno::shell
