#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "http/http_client.h"

namespace zuno::http::detail {

// Collects one hop's response head from the lines libcurl hands over one at a time, each with
// its line end. Interim (1xx) heads are read and dropped; once a head of 200 or more has ended,
// every later line is a trailer.
class ResponseHeadReader {
 public:
  enum class Line {
    status,         // a status line began a head
    field,          // a field, a folded continuation or a line that is not a field
    interim_ended,  // a 1xx head ended; its fields are dropped
    head_ended,     // the head ended: status() and take_fields() hold it
    trailer,        // a line after the head
  };

  Line read(std::string_view line);

  // The status of the head that ended; 0 when its status line named none.
  std::uint16_t status() const { return status_; }
  const std::vector<Header>& fields() const { return fields_; }
  std::vector<Header> take_fields() { return std::move(fields_); }

 private:
  std::uint16_t status_ = 0;
  std::vector<Header> fields_;
  bool ended_ = false;
};

}  // namespace zuno::http::detail
