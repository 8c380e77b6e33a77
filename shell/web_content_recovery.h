#pragma once

// What the window does when the web view's content process ends or stops answering: which page
// to load again, when to stop reloading, and the app's own page shown then. No GTK here.

#include <chrono>
#include <deque>
#include <string>
#include <string_view>

namespace zuno::shell {

// The page shown once the content process has ended too often. It is served on the app's own
// scheme from inside the program, so it needs no network and no web interface.
inline constexpr std::string_view view_stopped_uri = "zuno://shell/view-stopped";
inline constexpr std::string_view view_stopped_host = "shell";
inline constexpr std::string_view view_stopped_path = "/view-stopped";

// Remembers when the content process ended, to tell a crash now and then (reload) from one that
// follows every reload (stop, or the reloads would go on for ever).
class ContentEndings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int endings_before_giving_up = 3;
  static constexpr std::chrono::seconds period{60};

  // Records an ending at `now`; false when it is the third within the period.
  bool reload_after_ending(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;
};

// The address to load again after the content process ended on `shown`: the same page when it
// is one of the app's own, else (another site, the error page, nothing yet) the front page.
std::string reload_address(std::string_view shown, std::string_view front_page);

// The error page's HTML: what happened, and a button (focused, so the keyboard reaches it) that
// loads `front_page`.
std::string view_stopped_page(std::string_view front_page);

}  // namespace zuno::shell
