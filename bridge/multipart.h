#pragma once

#include <string>
#include <string_view>

#include "bridge/http_client.h"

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

// The whole multipart/form-data body with the single part "file".
std::string multipart_body(const FilePart& part, std::string_view boundary);

}  // namespace zuno::http
