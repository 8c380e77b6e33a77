#pragma once

#include <memory>

namespace zuno {

// Gives a C library's handle back with the library's own function.
template <auto release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const {
    release(handle);
  }
};

// The one move-only owner of a C library's handle: `T`, released with `release` once. Copying
// an owning holder is how double frees start, so it cannot be copied.
//   using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
template <class T, auto release>
using CHandle = std::unique_ptr<T, ReleaseWith<release>>;

}  // namespace zuno
