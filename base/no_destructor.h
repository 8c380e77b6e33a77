#pragma once

#include <new>
#include <utility>

namespace zuno {

// Holds a process-wide cell that is built on first use and never destroyed: threads that are
// still running when `main` returns (the runtime's loops, a transfer finishing) may go on using
// it while static destructors run. Meant for function-local statics only; the types themselves
// stay constructible on their own, so tests make fresh instances.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace zuno
