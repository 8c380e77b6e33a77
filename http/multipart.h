#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"

namespace zuno::http {

// The file name as it goes between the double quotes of the part's Content-Disposition: raw
// UTF-8, a backslash before each backslash and double quote. CR and LF become "%0D" and "%0A"
// (the form-data encoding): sent raw, or even behind a backslash, they would end the header line
// and let a file name write headers of its own into the part.
std::string quote_filename(std::string_view filename);

// True when `text` is a media type: token "/" token, then parameters (";" token "=" token or
// quoted string) with optional white space around the semicolons.
bool is_media_type(std::string_view text);

// A fresh random boundary for one form.
std::string new_boundary();

// The form's text before the file's bytes: the opening boundary and the header lines of the
// single part "file". The Content-Type line is written only for a media type (anything else is
// left out), so neither the file name nor the media type can add a line of its own.
std::string multipart_head(const FilePart& part, std::string_view boundary);
// The form's text after the file's bytes: the closing boundary.
std::string multipart_tail(std::string_view boundary);

// A multipart/form-data body with the single part "file", read in pieces straight from the
// file's shared bytes: the form is never joined into one buffer, so an upload holds its file
// once however many attempts send it. A file still arriving is read as far as it has arrived.
class FormBody {
 public:
  FormBody(const FilePart& part, std::string_view boundary);

  std::uint64_t size() const;
  // Copies the body's bytes from `offset` on into `out`, at most `room` of them and only as far
  // as the file has arrived; returns how many were copied, 0 at the end of the body or of what
  // has arrived so far.
  std::size_t read(std::uint64_t offset, char* out, std::size_t room) const;
  // Null unless the file is still arriving (or was meant to, and failed).
  const std::shared_ptr<ArrivingBytes>& arriving() const { return arriving_; }
  // How far into the body the bytes are ready, and whether the file failed on its way.
  struct Ready {
    std::uint64_t end;
    bool failed;
  };
  Ready ready() const;
  // Where the file's bytes start in the body.
  std::uint64_t file_start() const { return head_.size(); }

 private:
  std::string head_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;  // never null
  std::shared_ptr<ArrivingBytes> arriving_;
  std::string tail_;
};

}  // namespace zuno::http
