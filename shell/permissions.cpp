/*
 * Decides whether a page's call may go ahead by comparing it with the resolved permissions,
 * keeping no state of its own. check_plugin_call tests name, window label, page origin and, for
 * the opener's open_url, the address, and returns the first refusal as text. Names and origins
 * must be equal to the character; labels and addresses go through the glob matcher.
 */
#include "shell/permissions.h"

#include <algorithm>

#include "base/text.h"

namespace zuno {

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view prefix = "plugin:";
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  auto bar = name.find('|');
  // Both names must be non-empty: "plugin:opener|open_url" splits, while "plugin:opener|" and
  // "plugin:|open_url" give nothing.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == name.size()) return std::nullopt;
  return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion on long URLs.
  std::size_t p = 0, t = 0;
  // `star` is the last star passed, `resume` the text position where its run ends for now.
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and retries: "a*c" on "abcc" first pairs c with the
      // third character, then falls back here to reach the fourth.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_in_scope(const std::vector<std::string>& patterns, std::string_view url) {
  std::string normalised(url);
  auto colon = normalised.find(':');
  if (colon == std::string::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    normalised[i] = ascii_lower(normalised[i]);
  }
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, normalised); });
}

Result<Done, std::string> check_page_origin(const ResolvedPermissions& permissions,
                                            std::string_view name, std::string_view page_origin) {
  using R = Result<Done, std::string>;
  if (page_origin != permissions.page_origin) {
    return R::failure(std::string(name) + " not allowed from origin \"" + std::string(page_origin) +
                      "\"");
  }
  return Done{};
}

Result<Done, std::string> check_plugin_call(const ResolvedPermissions& permissions,
                                            std::string_view name, const CallSource& source,
                                            std::string_view url) {
  using R = Result<Done, std::string>;
  const auto& table = permissions.allowed_commands;
  // The search needs the table sorted; out of order, a granted name could be missed.
  if (!std::binary_search(table.begin(), table.end(), name)) {
    return R::failure(std::string(name) + " not allowed: no permission grants it");
  }
  if (!glob_match(permissions.window_pattern, source.window_label)) {
    return R::failure(std::string(name) + " not allowed on window \"" +
                      std::string(source.window_label) + "\"");
  }
  if (auto own = check_page_origin(permissions, name, source.page_origin); !own) return own;
  auto command = parse_plugin_command(name);
  if (command && command->plugin == "opener" && command->command == "open_url" &&
      !url_in_scope(permissions.opener_url_patterns, url)) {
    return R::failure(std::string(name) + " not allowed: \"" + std::string(url) +
                      "\" is outside the opener's URL scope");
  }
  return Done{};
}

}  // namespace zuno
