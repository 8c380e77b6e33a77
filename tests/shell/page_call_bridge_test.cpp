/*
 * Feeds page messages, written as JavaScript and evaluated into real JSCValue objects, to the
 * functions that take a page call apart. The tests cover the command name, bytes that were sent
 * ahead and are claimed by id, the payload as JSON text or raw bytes, and plugin arguments as a
 * Json tree. Refusals are compared by their exact text. The tests share one JavaScriptCore
 * context, and the claiming test also goes through the store that call_bytes_store() returns.
 */
#include "shell/page_call_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "shell/call_bytes.h"
#include "shell/glib_holders.h"

// JavaScriptCore leaves a few allocations of its own machine unreferenced at exit, which
// LeakSanitizer would lay at this program's door. The price: a JavaScriptCore value this program
// forgot to give back would go unreported too.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by its name, hence the C linkage. It leaves out leaks whose
  // allocation stack has a frame matching the pattern.
  return "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace zuno::shell {
namespace {

// Page messages are made by a JavaScriptCore context of their own, as the web view's would be.
// The context lives as long as the program: tearing JavaScriptCore's machine down runs its
// objects through the copy of libstdc++'s shared_ptr code in this program, whose sanitizer
// checks do not know JavaScriptCore's types.
JSCContext* page_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

class PageMessages : public ::testing::Test {
 protected:
  // The evaluation returns a reference the caller owns, which the holder takes over; -1 says the
  // script ends at its null byte. Scripts wrap the message in parentheses because a leading brace
  // would start a block, not an object. In `message(...).get()` the holder lives until the end of
  // the full expression, so the pointer must not be kept beyond it.
  Owned<JSCValue> message(const char* script) {
    return adopt(jsc_context_evaluate(page_context(), script, -1));
  }
};

TEST_F(PageMessages, CommandNameIsTheMessagesCmdString) {
  struct Case {
    const char* message;
    bool ok;
    std::string name_or_error;
  };
  // Only the type of cmd is judged here: an empty string passes as a name, while an array holding
  // one string is refused rather than converted to text.
  const Case cases[] = {
      {"({cmd: 'zuno_fetch', args: {}})", true, "zuno_fetch"},
      {"({cmd: 'plugin:window|title'})", true, "plugin:window|title"},
      {"({cmd: ''})", true, ""},
      {"42", false, "the message must be an object {cmd, args}"},
      {"'zuno_fetch'", false, "the message must be an object {cmd, args}"},
      {"null", false, "the message must be an object {cmd, args}"},
      {"({args: {}})", false, "the message's cmd must be a string"},
      {"({cmd: 7})", false, "the message's cmd must be a string"},
      {"({cmd: ['zuno_fetch']})", false, "the message's cmd must be a string"},
  };
  for (const Case& c : cases) {
    auto name = read_command_name(message(c.message).get());
    ASSERT_EQ(name.ok(), c.ok) << c.message;
    EXPECT_EQ(c.ok ? name.value() : name.error(), c.name_or_error) << c.message;
  }
}

TEST_F(PageMessages, AttachedBytesAreClaimedFromTheStoreByTheIdAndLengthTheMessageNames) {
  const std::string id = "00112233445566778899aabbccddeeff";
  // Only the addresses of these two matter: each stands for a web view as the sender of bytes.
  int view = 0;
  int other_view = 0;
  // The length is pasted in as script source, so a case can make it undefined, a string or any
  // number.
  auto naming = [&](const std::string& length) {
    return "({cmd: 'zuno_upload_file', args: {}, bytes_id: '" + id + "', bytes_length: " + length +
           "})";
  };

  // A message without bytes_id is no error: the result is ok and holds nothing, which the caller
  // must tell apart from a refusal.
  auto none = read_attached_bytes(message("({cmd: 'zuno_upload_file', args: {}})").get(), &view);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  struct Case {
    std::string message;
    const char* error;
  };
  // These run while nothing is stored under the id. The last row has well-formed fields and so
  // gets as far as the lookup, which finds no such bytes.
  const Case refused[] = {
      {"({cmd: 'x', bytes_id: 5, bytes_length: 3})", "the message's bytes_id must be a string"},
      {naming("undefined"), "the message's bytes_length must be a length"},
      {naming("'3'"), "the message's bytes_length must be a length"},
      {naming("-1"), "the message's bytes_length must be a length"},
      {naming("2.5"), "the message's bytes_length must be a length"},
      {naming("1e300"), "the message's bytes_length must be a length"},
      {"({cmd: 'x', bytes_id: 'abc', bytes_length: 3})", "the bytes the call names never arrived"},
  };
  for (const auto& c : refused) {
    auto attached = read_attached_bytes(message(c.message.c_str()).get(), &view);
    ASSERT_FALSE(attached.ok()) << c.message;
    EXPECT_EQ(attached.error(), c.error) << c.message;
  }

  // A piece came first, from this view.
  auto posted = call_bytes_store().bytes_for_piece({id, 3, 0}, &view);
  ASSERT_TRUE(posted);
  // The piece's bytes are copied in between start_piece and finish_piece, and the store is told
  // afterwards. The 3 announced above is the length that a claim must repeat.
  auto place = posted->start_piece(0);
  ASSERT_TRUE(place);
  const std::uint8_t file[] = {7, 0, 255};
  std::copy(std::begin(file), std::end(file), place->begin());
  posted->finish_piece(0);
  call_bytes_store().piece_written(id);
  // Neither a claim from another view nor one with the wrong length may use up the bytes: the
  // correct claim further down still has to find them.
  auto elsewhere = read_attached_bytes(message(naming("3").c_str()).get(), &other_view);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(), "the bytes the call names never arrived");
  auto longer = read_attached_bytes(message(naming("4").c_str()).get(), &view);
  ASSERT_FALSE(longer.ok()) << "another length than the pieces announced";

  auto taken = read_attached_bytes(message(naming("3").c_str()).get(), &view);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(taken.value());
  auto front = taken.value()->front();
  EXPECT_EQ(std::vector<std::uint8_t>(front.data, front.data + front.ready),
            (std::vector<std::uint8_t>{7, 0, 255}));
  // Once only: a second message naming them finds nothing.
  EXPECT_FALSE(read_attached_bytes(message(naming("3").c_str()).get(), &view).ok());
}

TEST_F(PageMessages, PayloadIsTheArgumentsTextOrTheBytes) {
  constexpr const char* not_bytes = "the message's bytes must be an array of byte values";
  struct Case {
    const char* message;
    enum { args, bytes, error } kind;
    std::string args_text = {};
    std::vector<std::uint8_t> data = {};
    std::string error_text = {};
  };
  const Case cases[] = {
      {"({cmd: 'c'})", Case::args, "{}"},
      {"({cmd: 'c', args: {url: 'https://a/b', n: [1, 2.5], t: null}})", Case::args,
       R"({"url":"https://a/b","n":[1,2.5],"t":null})"},
      {"({cmd: 'c', args: 'text'})", Case::args, R"("text")"},
      {"({cmd: 'c', args: {s: '\\u0000\"'}})", Case::args, R"({"s":"\u0000\""})"},
      // What JSON cannot carry arrives as null, which the command then refuses.
      {"({cmd: 'c', args: function () {}})", Case::args, "null"},
      {"(function () { var a = {}; a.a = a; return {cmd: 'c', args: a}; })()", Case::args, "null"},
      {"({cmd: 'c', bytes: [0, 127, 255]})", Case::bytes, "", {0, 127, 255}},
      {"({cmd: 'c', bytes: []})", Case::bytes, "", {}},
      {"({cmd: 'c', args: {a: 1}, bytes: [9]})", Case::bytes, "", {9}},
      {"({cmd: 'c', bytes: [256]})", Case::error, "", {}, not_bytes},
      {"({cmd: 'c', bytes: [-1]})", Case::error, "", {}, not_bytes},
      {"({cmd: 'c', bytes: [1.5]})", Case::error, "", {}, not_bytes},
      {"({cmd: 'c', bytes: 'AQI='})", Case::error, "", {}, not_bytes},
      {"({cmd: 'c', bytes: null})", Case::error, "", {}, not_bytes},
  };
  for (const Case& c : cases) {
    auto payload = read_command_payload(message(c.message).get());
    // The alternative is asserted before std::get, which would throw on the wrong one and hide
    // which message failed.
    switch (c.kind) {
      case Case::args:
        ASSERT_TRUE(payload.ok()) << c.message << ": " << payload.error();
        ASSERT_TRUE(std::holds_alternative<JsonArgs>(payload.value())) << c.message;
        EXPECT_EQ(std::get<JsonArgs>(payload.value()).text(), c.args_text) << c.message;
        break;
      case Case::bytes:
        ASSERT_TRUE(payload.ok()) << c.message << ": " << payload.error();
        ASSERT_TRUE(std::holds_alternative<RawBytes>(payload.value())) << c.message;
        EXPECT_EQ(std::get<RawBytes>(payload.value()).data, c.data) << c.message;
        break;
      case Case::error:
        ASSERT_FALSE(payload.ok()) << c.message;
        EXPECT_EQ(payload.error(), c.error_text) << c.message;
        break;
    }
  }
}

TEST_F(PageMessages, PluginArgumentsAreATree) {
  struct Case {
    const char* message;
    Json args;
  };
  // Arguments that JSON cannot carry become an empty object here, the same as missing ones,
  // whereas read_command_payload passes them on as the text null.
  const Case cases[] = {
      {"({cmd: 'plugin:opener|open_url'})", Json::object()},
      {"({cmd: 'plugin:opener|open_url', args: {url: 'mailto:a@b'}})", Json{{"url", "mailto:a@b"}}},
      {"({cmd: 'plugin:window|title', args: [1, 'x']})", Json::array({1, "x"})},
      {"({cmd: 'plugin:window|title', args: function () {}})", Json::object()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_plugin_args(message(c.message).get()), c.args) << c.message;
  }
}

}  // namespace
}  // namespace zuno::shell
