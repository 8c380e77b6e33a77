#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuno {

// Reply values keep their keys in insertion order: the reply records are serialised with their
// fields in declaration order.
using Json = nlohmann::ordered_json;

// Arguments as JSON text. The text may be a window into a larger buffer (a console line, say),
// which the call then owns, so the arguments are never copied on their way in.
class JsonArgs {
 public:
  JsonArgs() : JsonArgs("{}") {}
  explicit JsonArgs(std::string text) : storage_(std::move(text)), length_(storage_.size()) {}
  JsonArgs(std::string storage, std::size_t offset, std::size_t length)
      : storage_(std::move(storage)), offset_(offset), length_(length) {}
  std::string_view text() const { return std::string_view(storage_).substr(offset_, length_); }

 private:
  std::string storage_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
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
};

}  // namespace zuno
