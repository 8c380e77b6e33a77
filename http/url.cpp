/*
 * Turns address text into a Url and writes a Url back out as text. The parse_url overloads and
 * resolve_redirect end in parse, a state machine that walks the cleaned-up bytes, hands the host
 * to parse_host and escapes credentials, path, query and fragment as it copies them. parse_host
 * chooses between bracketed IPv6, dotted IPv4 and domain names and returns one normal spelling.
 * Failures come back as a one-line string in the result. The Url methods only join parts, so they
 * rely on each part being serialised already.
 */
#include "http/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"

namespace zuno::http {
namespace {

using UrlResult = Result<Url, std::string>;
using TextResult = Result<std::string, std::string>;

// Lies outside 0 to 255, so no input byte is mistaken for the end as long as bytes are widened
// through unsigned char; a signed char holding 0xFF would widen to -1.
constexpr int end_of_input = -1;

// Each component has its own set of bytes that must be escaped; every byte outside printable
// ASCII is escaped in all of them, which escapes non-ASCII text as its UTF-8 bytes.
enum class EncodeSet { fragment, special_query, path, userinfo };

// '%' is in none of the sets, so escapes already in the input pass through: "%20" does not become
// "%2520". A stray '%' is kept too.
bool must_escape(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto query = [&] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  auto path = [&] { return query() || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::special_query:
      // The apostrophe is escaped in queries only: "it's" becomes "it%27s" there and stays as it
      // is in a path.
      return query() || c == '\'';
    case EncodeSet::path:
      return path();
    case EncodeSet::userinfo:
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '|';
  }
  return true;
}

// Must not be given end_of_input, which would narrow to 0xFF and be written as "%FF"; parse tests
// for the end first.
void append_escaped(std::string& out, int c, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  auto byte = static_cast<unsigned char>(c);
  if (!must_escape(byte, set)) {
    out += static_cast<char>(byte);
    return;
  }
  out += '%';
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

// Leading and trailing controls and spaces go, tabs and line breaks anywhere go, and bytes that
// are not UTF-8 become U+FFFD.
std::string preprocess(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text = to_valid_utf8(input);
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return text;
}

// Decodes complete escapes and keeps the rest literally, such as "%zz" or a final "%4". It makes
// one pass only: "%2541" gives "%41". The bytes may not be UTF-8, so parse_host repairs them
// afterwards.
std::string percent_decode_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
        is_ascii_hex_digit(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- IPv6 ----

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int run = 0;
    while (i + run < 8 && address[i + run] == 0) ++run;
    // Starting best at 1 keeps a lone zero piece from being compressed, and the strict comparison
    // keeps the earlier of two equal runs: 1:0:0:2:0:0:3:4 gives "[1::2:0:0:3:4]".
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool skipping_zeroes = false;
  for (int i = 0; i < 8; ++i) {
    if (skipping_zeroes && address[i] == 0) continue;
    skipping_zeroes = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      skipping_zeroes = true;
      continue;
    }
    std::string piece;
    // Digits come out lowest first and go in at the front, without leading zeros: 0x0DB8 gives
    // "db8". The empty() test makes zero print as "0".
    for (unsigned value = address[i]; value != 0 || piece.empty(); value >>= 4) {
      piece.insert(piece.begin(), digits[value & 15]);
    }
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Takes the text between the brackets. Pieces fill the array from the left, compress remembers
// where "::" stood, and the pieces after it are moved to the end once all are read.
TextResult parse_ipv6(std::string_view input) {
  auto failure = [] { return TextResult::failure("invalid URL: invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto c = [&](std::size_t at) {
    return at < input.size() ? static_cast<unsigned char>(input[at]) : end_of_input;
  };
  if (c(p) == ':') {
    if (c(p + 1) != ':') return failure();
    p += 2;
    // The index steps over one zero piece, so "::" stands for at least one; compress is the place
    // just after it.
    compress = ++piece_index;
  }
  while (c(p) != end_of_input) {
    if (piece_index == 8) return failure();
    if (c(p) == ':') {
      if (compress != -1) return failure();
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex_digit(c(p))) {
      value = value * 16 + hex_value(c(p));
      ++p;
      ++length;
    }
    if (c(p) == '.') {
      // The last 32 bits written as a dotted IPv4 address.
      if (length == 0) return failure();
      p -= length;
      if (piece_index > 6) return failure();
      int numbers_seen = 0;
      while (c(p) != end_of_input) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) != '.' || numbers_seen >= 4) return failure();
          ++p;
        }
        if (!is_ascii_digit(c(p))) return failure();
        while (is_ascii_digit(c(p))) {
          int number = c(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" is invalid here, while parse_ipv4
            // reads it as octal.
            return failure();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return failure();
          ++p;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return failure();
      break;
    }
    if (c(p) == ':') {
      ++p;
      if (c(p) == end_of_input) return failure();
    } else if (c(p) != end_of_input) {
      return failure();
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, and swaps zeros into their old
    // places. For "1::2", compress is 2 and piece_index is 3, so a single swap carries the 2 from
    // place 2 to place 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return failure();
  }
  return serialise_ipv6(address);
}

// ---- IPv4 ----

// A part of a dotted address in decimal, octal ("0" prefix) or hex ("0x"); values beyond what
// any address can hold are capped, since they fail either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" has no digits left and counts as 0, and "0" alone stays decimal. "010" is 8, while
  // "08" has a digit outside its radix and gives no value.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t cap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : text) {
    int digit = -1;
    if (radix == 16 && is_ascii_hex_digit(ch)) digit = hex_value(ch);
    if (radix != 16 && ch >= '0' && ch < '0' + radix) digit = ch - '0';
    if (digit < 0) return std::nullopt;
    // Capping at each step keeps the product far below the 64-bit limit however long the text is.
    // The cap of 2^40 is above the largest bound parse_ipv4 tests, 2^32, so a capped part is still
    // refused.
    value = std::min(cap, value * radix + digit);
  }
  return value;
}

// Returns at least one part, so callers may use back() unchecked. Empty parts are kept: "a..b."
// gives "a", "", "b" and "". The parts are views into the text, which must outlive them.
std::vector<std::string_view> split_on_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

TextResult parse_ipv4(std::string_view domain) {
  auto failure = [] { return TextResult::failure("invalid URL: invalid IPv4 address"); };
  auto parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return failure();
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return failure();
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return failure();
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return failure();
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- Domains ----

// UTS #46 processing for non-ASCII names and names with punycode labels, through libidn2;
// other ASCII names are only lower-cased.
TextResult domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool has_punycode = false;
  for (std::string_view label : split_on_dots(domain)) {
    has_punycode = has_punycode ||
                   (label.size() >= 4 && equals_ignoring_ascii_case(label.substr(0, 4), "xn--"));
  }
  if (ascii && !has_punycode) return ascii_lowercase(domain);
  // libidn2 reads a C string; a NUL would cut the name short, and it is refused as a host
  // character anyway.
  if (domain.find('\0') != std::string::npos) {
    return TextResult::failure("invalid URL: forbidden character in host");
  }
  char* converted = nullptr;
  int code = idn2_to_ascii_8z(ascii_lowercase(domain).c_str(), &converted, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&std::free)> owner(converted, &std::free);
  if (code != IDN2_OK || !converted) {
    return TextResult::failure(std::string("invalid URL: invalid international domain name (") +
                               idn2_strerror(code) + ")");
  }
  std::string result = ascii_lowercase(converted);
  if (result.empty()) return TextResult::failure("invalid URL: empty host");
  return result;
}

bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

TextResult parse_host(std::string_view input) {
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') {
      return TextResult::failure("invalid URL: invalid IPv6 address");
    }
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(to_valid_utf8(percent_decode_bytes(input)));
  if (!ascii) return ascii;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return TextResult::failure("invalid URL: forbidden character in host");
    }
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Paths ----

bool is_single_dot(std::string_view segment) {
  // Escaped spellings count as well, because the path state leaves '%' alone and the segment
  // arrives here still escaped.
  return segment == "." || equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") ||
         equals_ignoring_ascii_case(segment, "%2e.") ||
         equals_ignoring_ascii_case(segment, "%2e%2e");
}

// A serialised path back into its segments: every "/" in it separates two of them.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  if (path.empty()) return segments;
  // Without this the leading slash would yield an empty first segment. "/a/b" gives "a" and "b",
  // "/a/" gives "a" and "", and "/" gives one empty segment.
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  special_authority_slashes,
  special_authority_ignore_slashes,
  relative,
  relative_slash,
  authority,
  host,
  port,
  path_start,
  path,
  query,
  fragment,
};

// The relative states dereference base without a test. That holds because no_scheme refuses a null
// base and scheme enters special_relative_or_authority only when there is one. The loop runs one
// step past the last byte, so that the current state sees end_of_input and can finish its part.
UrlResult parse(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  const std::size_t size = input.size();
  auto at = [&](std::size_t i) {
    return i < size ? static_cast<unsigned char>(input[i]) : end_of_input;
  };
  auto failure = [](std::string reason) { return UrlResult::failure("invalid URL: " + reason); };
  auto copy_authority = [&](Url& url) {
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
  };

  Url url;
  // Kept as segments until the end so that ".." can remove one with pop_back.
  std::vector<std::string> path;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::scheme_start;
  // A state that hands the current character to the next one steps the pointer back first;
  // unsigned wrap-around at 0 is undone by the loop's increment.
  for (std::size_t pointer = 0; pointer <= size; ++pointer) {
    const int c = at(pointer);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;
      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          if (buffer != "http" && buffer != "https") {
            return UrlResult::failure("URL scheme is not allowed: " + buffer);
          }
          url.scheme = std::move(buffer);
          buffer.clear();
          state = (base && base->scheme == url.scheme) ? State::special_relative_or_authority
                                                       : State::special_authority_slashes;
        } else {
          // Not a scheme after all: start again as a relative address.
          buffer.clear();
          state = State::no_scheme;
          // The loop's increment turns this into 0, so text such as "a/b" is read again from its
          // first byte.
          pointer = static_cast<std::size_t>(-1);
        }
        break;
      case State::no_scheme:
        if (!base) return failure("relative URL without a base");
        state = State::relative;
        --pointer;
        break;
      case State::special_relative_or_authority:
        if (c == '/' && at(pointer + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;
      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(pointer + 1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;
      case State::relative:
        url.scheme = base->scheme;
        if (c == '/' || c == '\\') {
          state = State::relative_slash;
        } else {
          copy_authority(url);
          path = path_segments(base->path);
          // The base's query survives only if the reference is empty or starts with '#'. A '?'
          // replaces it and other text clears it below.
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != end_of_input) {
            url.query.reset();
            // The base's last segment gives way to the new one: "c" against "/a/b" gives "/a/c".
            if (!path.empty()) path.pop_back();
            state = State::path;
            --pointer;
          }
        }
        break;
      case State::relative_slash:
        if (c == '/' || c == '\\') {
          state = State::special_authority_ignore_slashes;
        } else {
          copy_authority(url);
          state = State::path;
          --pointer;
        }
        break;
      case State::authority:
        if (c == '@') {
          // The earlier '@' turned out to be part of the credentials. It goes in already escaped,
          // since append_escaped leaves '%' alone: "a@b@h" gives the user name "a%40b" and the
          // host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_escaped(password_token_seen ? url.password : url.username, b,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (at_sign_seen && buffer.empty()) return failure("credentials without a host");
          // Whether text is credentials or host is known only once the authority ends, so the host
          // is read a second time. The buffer holds the bytes since the last '@', or since the
          // authority began, and the extra 1 cancels the loop's increment.
          pointer -= buffer.size() + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::host:
        if ((c == ':' && !inside_brackets) || c == end_of_input || c == '/' || c == '?' ||
            c == '#' || c == '\\') {
          if (buffer.empty()) return failure("empty host");
          auto host = parse_host(buffer);
          if (!host) return UrlResult::failure(std::move(host).error());
          url.host = std::move(host).value();
          buffer.clear();
          if (c == ':') {
            state = State::port;
          } else {
            state = State::path_start;
            --pointer;
          }
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || c == '\\') {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (char digit : buffer) {
              value = value * 10 + (digit - '0');
              // Tested after each digit, so the value cannot overflow however many digits follow.
              // Leading zeros do no harm: "00080" is 80.
              if (value > 65535) return failure("port out of range");
            }
            if (value == default_port(url.scheme)) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(value);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return failure("invalid port");
        }
        break;
      case State::path_start:
        state = State::path;
        if (c != '/' && c != '\\') --pointer;
        break;
      case State::path:
        if (c == end_of_input || c == '/' || c == '\\' || c == '?' || c == '#') {
          const bool slash = c == '/' || c == '\\';
          if (is_double_dot(buffer)) {
            if (!path.empty()) path.pop_back();
            // A final ".." or "." leaves an empty segment, which keeps the trailing slash:
            // "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c". At the root there is nothing
            // to pop, so the path cannot climb higher.
            if (!slash) path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) path.emplace_back();
          } else {
            path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_escaped(buffer, c, EncodeSet::path);
        }
        break;
      case State::query:
        if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != end_of_input) {
          // Each transition into this state sets url.query first, so the dereference is valid; the
          // fragment state relies on the same rule.
          append_escaped(*url.query, c, EncodeSet::special_query);
        }
        break;
      case State::fragment:
        if (c != end_of_input) append_escaped(*url.fragment, c, EncodeSet::fragment);
        break;
    }
  }
  url.path.clear();
  for (const std::string& segment : path) url.path += "/" + segment;
  if (url.path.empty()) url.path = "/";
  return url;
}

}  // namespace

std::uint16_t Url::effective_port() const {
  return port.value_or(default_port(scheme));
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::request_target() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  // A query that is present but empty still writes its "?", so "/a?" and "/a" stay different
  // addresses.
  if (query) out += "?" + *query;
  return out;
}

std::string Url::href() const {
  std::string out = request_target();
  if (fragment) out += "#" + *fragment;
  return out;
}

UrlResult parse_url(std::string_view input) {
  return parse(input, nullptr);
}

UrlResult parse_url(std::string_view input, const Url& base) {
  return parse(input, &base);
}

UrlResult resolve_redirect(std::string_view current, std::string_view location) {
  auto base = parse_url(current);
  if (!base) return base;
  return parse_url(location, *base);
}

}  // namespace zuno::http
