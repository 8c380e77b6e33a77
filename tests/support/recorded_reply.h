#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "commands/command_call.h"

namespace zuno::testing {

// What a call's reply handle received, observable from the test thread.
struct Recorded {
  bool ok = false;
  Json value;
};

class ReplyRecorder {
 public:
  // A reply handle whose single reply lands in this recorder.
  ReplyHandle handle() { return ReplyHandle(std::make_unique<Sink>(state_)); }

  bool replied() const {
    std::lock_guard guard(state_->lock);
    return state_->reply.has_value();
  }
  int reply_count() const {
    std::lock_guard guard(state_->lock);
    return state_->count;
  }
  // Waits for the reply (asynchronous commands reply from the runtime's workers).
  std::optional<Recorded> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock guard(state_->lock);
    state_->changed.wait_for(guard, limit, [&] { return state_->reply.has_value(); });
    return state_->reply;
  }

 private:
  struct State {
    mutable std::mutex lock;
    std::condition_variable changed;
    std::optional<Recorded> reply;
    int count = 0;
  };
  class Sink final : public ReplySink {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void resolve(Json value) override { record(true, std::move(value)); }
    void reject(Json value) override { record(false, std::move(value)); }

   private:
    void record(bool ok, Json value) {
      std::lock_guard guard(state_->lock);
      ++state_->count;
      state_->reply = Recorded{ok, std::move(value)};
      state_->changed.notify_all();
    }
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The arguments must be valid JSON: a test that passes anything else is itself broken.
inline CommandCall json_call(std::string name, std::string args_json, ReplyRecorder& recorder) {
  auto args = JsonArgs::from_text(std::move(args_json));
  if (!args) throw std::invalid_argument("json_call: " + args.error());
  return CommandCall{std::move(name), std::move(args).value(), recorder.handle()};
}

inline CommandCall bytes_call(std::string name, ReplyRecorder& recorder) {
  return CommandCall{std::move(name), RawBytes{{1, 2, 3}}, recorder.handle()};
}

}  // namespace zuno::testing
