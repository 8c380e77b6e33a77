#include "shell/glib_holders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zuno::shell {
namespace {

// GLib reports a reference given back twice, or one taken on nothing, as a critical warning;
// here it ends the test program instead of scrolling by.
class GlibHolders : public ::testing::Test {
 protected:
  void SetUp() override { g_log_set_always_fatal(G_LOG_LEVEL_CRITICAL); }

  // A fresh object whose finalisation is counted in `finalised`.
  GObject* counted_object() {
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_weak_ref(
        object, [](gpointer count, GObject*) { ++*static_cast<int*>(count); }, &finalised);
    return object;
  }

  int finalised = 0;
};

TEST_F(GlibHolders, AdoptedReferenceIsGivenBackOnceWithTheLastHolder) {
  auto held = adopt(counted_object());
  auto moved = std::move(held);
  held.reset();
  EXPECT_EQ(finalised, 0);
  moved.reset();
  EXPECT_EQ(finalised, 1);
}

TEST_F(GlibHolders, TakenReferenceLeavesTheLendersOwn) {
  auto lender = adopt(counted_object());
  {
    auto taken = take_reference(lender.get());
    EXPECT_EQ(taken.get(), lender.get());
    EXPECT_EQ(lender->ref_count, 2u);
  }
  EXPECT_EQ(lender->ref_count, 1u);
  EXPECT_EQ(finalised, 0);
  // The taken reference alone keeps the object once the lender has let go.
  auto taken = take_reference(lender.get());
  lender.reset();
  EXPECT_EQ(finalised, 0);
  taken.reset();
  EXPECT_EQ(finalised, 1);
}

TEST_F(GlibHolders, TakingAReferenceToNothingHoldsNothing) {
  EXPECT_EQ(take_reference(static_cast<JSCValue*>(nullptr)), nullptr);
  EXPECT_EQ(take_reference(static_cast<GBytes*>(nullptr)), nullptr);
}

TEST_F(GlibHolders, BytesKeepTheirDataWhileTakenAfterTheCreatorLetsGo) {
  static const char data[] = "media";
  auto creator = adopt(g_bytes_new_static(data, sizeof data));
  auto taken = take_reference(creator.get());
  creator.reset();
  gsize size = 0;
  EXPECT_EQ(g_bytes_get_data(taken.get(), &size), data);
  EXPECT_EQ(size, sizeof data);
}

TEST_F(GlibHolders, ErrorOutFillsTheHolderOnlyWhenTheCallFails) {
  OwnedError error;
  OwnedText contents;
  char* raw = nullptr;
  EXPECT_FALSE(g_file_get_contents("/nonexistent/zuno", &raw, nullptr, error_out(error)));
  contents.reset(raw);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
  EXPECT_NE(error_message(error).find("/nonexistent/zuno"), std::string::npos);

  // A holder that already holds an error gives it back before the next call may fill it.
  char path[] = "/tmp/zuno-holders-XXXXXX";
  int fd = g_mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(g_file_get_contents(path, &raw, nullptr, error_out(error)));
  contents.reset(raw);
  std::remove(path);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(error_message(error), "unknown error");
}

}  // namespace
}  // namespace zuno::shell
