#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>

namespace zuno::http::detail {

// The waiting side of one asynchronous step of a transfer: the coroutine's handler, completed
// once. Completing never resumes the coroutine inline (the completer may be inside a libcurl
// callback): it is posted to the handler's executor, which is the same loop.
template <class T>
class Completion {
 public:
  Completion() = default;
  template <class Handler>
  explicit Completion(Handler handler)
      : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}

  explicit operator bool() const { return impl_ != nullptr; }

  // Runs `on_cancel(type)` when the waiting side's cancellation slot is signalled before the
  // completion has run.
  template <class OnCancel>
  void on_cancel(OnCancel on_cancel) {
    if (impl_ && impl_->slot.is_connected()) impl_->slot.assign(std::move(on_cancel));
  }

  void complete(T value) {
    auto impl = std::move(impl_);
    impl->value.emplace(std::move(value));
    asio::any_io_executor executor = impl->executor();
    asio::post(executor, [impl = std::move(impl)] { impl->run(); });
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual void run() = 0;
    std::optional<T> value;
    asio::cancellation_slot slot;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {
      this->slot = asio::get_associated_cancellation_slot(handler);
    }
    asio::any_io_executor executor() override { return work.get_executor(); }
    void run() override {
      // The step is over: a later cancellation has nothing to cancel.
      if (this->slot.is_connected()) this->slot.clear();
      work.reset();
      std::move(handler)(std::move(*this->value));
    }
    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  };
  std::unique_ptr<Base> impl_;
};

// Suspends the calling coroutine until the completion handed to `start` is completed.
template <class T, class Start>
asio::awaitable<T> wait_for(Start start) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&start](auto handler) { start(Completion<T>(std::move(handler))); }, asio::use_awaitable);
}

}  // namespace zuno::http::detail
