#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>

#include "http/multipart.h"

namespace zuno::http {

// A form body on its way out through libcurl's read callback. libcurl may rewind it: a reused
// connection that turns out to be dead is retried from the start.
struct FormReader {
  FormBody body;
  std::uint64_t offset = 0;
  // For a file still arriving: the read callback pauses the transfer when it has sent all that
  // has arrived, and `wake` (set by the transfer's loop, callable from any thread) has it
  // resumed once more is there.
  std::function<void()> wake = nullptr;
  bool waiting = false;
};

// Sets `easy` to POST the body of `reader` from its start through the read and seek callbacks;
// the reader must stay where it is until the transfer is over. With no reader, sets the
// callbacks to an empty body, so that a reused handle keeps no pointer to a form that has gone.
// False when libcurl refuses an option.
bool set_form_body(CURL* easy, FormReader* reader);

}  // namespace zuno::http
