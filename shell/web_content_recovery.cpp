#include "shell/web_content_recovery.h"

#include <cstdio>

#include "base/app_origin.h"

namespace zuno::shell {
namespace {

// A JavaScript string literal that also stays inside its <script> element: no quote, backslash,
// angle bracket or line terminator of the text survives unescaped.
std::string script_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '\'') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  // U+2028 and U+2029 end a line in older script parsers; they arrive here as UTF-8.
  for (std::string_view separator : {"\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    for (auto at = out.find(separator); at != std::string::npos; at = out.find(separator, at)) {
      out.replace(at, separator.size(), separator[2] == '\xA8' ? "\\u2028" : "\\u2029");
    }
  }
  return out + "\"";
}

}  // namespace

bool ContentEndings::reload_after_ending(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= period) recent_.pop_front();
  recent_.push_back(now);
  if (static_cast<int>(recent_.size()) < endings_before_giving_up) return true;
  // Giving up starts afresh: the user's own reload from the error page gets the same chances.
  recent_.clear();
  return false;
}

std::string reload_address(std::string_view shown, std::string_view front_page) {
  if (!shown.empty() && is_app_page_origin(url_origin(shown))) return std::string(shown);
  return std::string(front_page);
}

std::string view_stopped_page(std::string_view front_page) {
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>Zuno Messenger</title>
<style>
  body { font: 15px/1.5 sans-serif; display: flex; align-items: center; justify-content: center;
         height: 100vh; margin: 0; color: #222; background: #f4f5f7; }
  main { max-width: 28em; text-align: center; }
  h1 { font-size: 1.3em; }
  button { font: inherit; padding: .5em 1.4em; border: 0; border-radius: 6px; color: #fff;
           background: #2f6fde; }
</style>
</head>
<body>
<main>
  <h1>The view stopped working</h1>
  <p>The part of Zuno Messenger that shows its pages ended several times in a row, so it is not
     restarted again on its own.</p>
  <button id="reload" autofocus>Reload</button>
</main>
<script>
  document.getElementById('reload').addEventListener('click', function () {
    location.replace()" +
         script_string(front_page) + R"();
  });
</script>
</body>
</html>
)";
}

}  // namespace zuno::shell
