#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/arriving_bytes.h"
#include "base/json_scan.h"
#include "base/result.h"

namespace zuno {

// Reply values keep their keys in insertion order: the reply records are serialised with their
// fields in declaration order.
using Json = nlohmann::ordered_json;

// Arguments as JSON text that validation accepted. The text may be a window into a larger
// buffer (a console line, say), which the call then owns, so the arguments are never copied on
// their way in.
class JsonArgs {
 public:
  // The empty object.
  JsonArgs();
  // Validates `text`; the arguments are all of it.
  static Result<JsonArgs, std::string> from_text(std::string text);
  // The arguments are `value`, found by validating all or part of `*storage`. The buffer lives
  // on the heap so that the view into it stays put while the call moves.
  JsonArgs(std::unique_ptr<const std::string> storage, json::ValidJson value);

  json::ValidJson value() const { return value_; }
  std::string_view text() const { return value_.text(); }

 private:
  std::unique_ptr<const std::string> storage_;
  json::ValidJson value_;
};

struct RawBytes {
  std::vector<std::uint8_t> data;
};

using CommandPayload = std::variant<JsonArgs, RawBytes>;

// Where a host delivers a reply: resolving or rejecting the page's pending call.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(Json value) = 0;
};

// Takes exactly one reply. Replying consumes the handle; a second reply is a broken invariant.
class ReplyHandle {
 public:
  explicit ReplyHandle(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  ReplyHandle(ReplyHandle&&) noexcept = default;
  ReplyHandle& operator=(ReplyHandle&&) noexcept = default;

  void succeed(Json value);
  void fail(Json value);

 private:
  std::unique_ptr<ReplySink> take();
  std::unique_ptr<ReplySink> sink_;
};

struct CommandCall {
  std::string name;
  CommandPayload payload;
  ReplyHandle reply;
  // The upload's file when the host carries it beside the JSON text instead of inside it as an
  // array of numbers, possibly still arriving while the call runs; the arguments' `bytes` then
  // hold an empty array in its place.
  std::shared_ptr<ArrivingBytes> attached_bytes = nullptr;
};

}  // namespace zuno
