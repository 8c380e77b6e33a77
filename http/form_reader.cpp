#include "http/form_reader.h"

#include <cstdio>

namespace zuno::http {
namespace {

// CURLOPT_READFUNCTION
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  if (!user) return 0;
  auto& reader = *static_cast<FormReader*>(user);
  reader.waiting = false;
  for (;;) {
    // A file that failed on its way ends the request where it stands, bytes ready or not.
    auto ready = reader.body.ready();
    if (ready.failed) return CURL_READFUNC_ABORT;
    std::size_t copied = reader.body.read(reader.offset, buffer, size * count);
    if (copied > 0 || reader.offset >= reader.body.size()) {
      reader.offset += copied;
      return copied;
    }
    // Everything that has arrived is sent, and the rest is still on its way.
    if (!reader.wake || !reader.body.arriving()) return CURL_READFUNC_ABORT;
    // Everything up to the reader's offset has gone; wake it when the file has more than that.
    std::uint64_t have = reader.offset - reader.body.file_start();
    if (reader.body.arriving()->wake_after(have, reader.wake)) {
      reader.waiting = true;
      return CURL_READFUNC_PAUSE;
    }
    // More arrived in between: read again.
  }
}

// CURLOPT_SEEKFUNCTION
int on_seek(void* user, curl_off_t offset, int origin) {
  if (!user) return offset == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  auto& reader = *static_cast<FormReader*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > reader.body.size())
    return CURL_SEEKFUNC_CANTSEEK;
  reader.offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

bool set_form_body(CURL* easy, FormReader* reader) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_READFUNCTION, &on_read);
  set(CURLOPT_READDATA, static_cast<void*>(reader));
  set(CURLOPT_SEEKFUNCTION, &on_seek);
  set(CURLOPT_SEEKDATA, static_cast<void*>(reader));
  if (reader) {
    reader->offset = 0;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader->body.size()));
  }
  return ok;
}

}  // namespace zuno::http
