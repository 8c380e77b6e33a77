/*
 * Trims Unicode white space, checks or repairs UTF-8, and folds ASCII case, working on raw bytes
 * without regard to the locale. Both UTF-8 walkers take the length of a sequence and the range of
 * its second byte from classify_lead_byte, then differ on bad input: is_valid_utf8 stops at the
 * first error, while append_valid_utf8 writes U+FFFD and goes on. Nothing is remembered between
 * calls.
 */
#include "base/text.h"

#include <cstdint>

namespace zuno {
namespace {

// Length of the white-space character that starts at `s`, or 0.
std::size_t leading_white_space(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {                          // U+2000..200A, U+2028, U+2029, U+202F
    unsigned char last = b(2);
    if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) return 3;
    return 0;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Accepts a tail only if one white-space character fills it exactly. For text ending in E2 80 83
// (U+2003), the tails 83 and 80 83 match nothing and the three-byte tail returns 3.
std::size_t trailing_white_space(std::string_view s) {
  for (std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= length && leading_white_space(s.substr(s.size() - length)) == length)
      return length;
  }
  return 0;
}

// What a non-ASCII lead byte announces. The first continuation byte has narrower bounds after
// E0, ED, F0 and F4: that is what rules out overlong forms, surrogates and code points above
// U+10FFFF.
struct LeadByte {
  std::size_t continuation_bytes;  // 0: the byte cannot start a sequence
  unsigned char first_lower = 0x80;
  unsigned char first_upper = 0xBF;
};

LeadByte classify_lead_byte(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  // Has to come before the E1 to EF range, which contains ED; otherwise the surrogate form ED A0
  // 80 would pass.
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {3};
  // Reached by stray continuation bytes (80 to BF) and by C0, C1 and F5 to FF, which no valid
  // sequence contains.
  return {0};
}

}  // namespace

// The same set as in leading_white_space, by code point instead of by encoded bytes; a change to
// one needs the same change in the other.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result is a view into the caller's buffer and lives no longer than it. Text of nothing but
// white space is used up by the first loop and comes back empty.
std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = leading_white_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_white_space(s)) s.remove_suffix(n);
  return s;
}

void append_valid_utf8(std::string& out, std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Fast path for runs of ASCII.
    std::size_t run = i;
    while (run < size && p[run] < 0x80) ++run;
    if (run > i) {
      out.append(bytes.data() + i, run - i);
      i = run;
      continue;
    }
    const LeadByte lead = classify_lead_byte(p[i]);
    if (lead.continuation_bytes == 0) {
      out.append(replacement);
      ++i;
      continue;
    }
    const std::size_t needed = lead.continuation_bytes;
    unsigned char lower = lead.first_lower, upper = lead.first_upper;
    std::size_t j = 1;
    for (; j <= needed; ++j) {
      // A sequence cut off by the end of the input becomes one U+FFFD, so a character split across
      // two calls is replaced rather than joined.
      if (i + j >= size) break;
      unsigned char c = p[i + j];
      if (c < lower || c > upper) break;
      // The narrow bounds hold for the second byte only; later ones may be anything from 80 to BF.
      lower = 0x80;
      upper = 0xBF;
    }
    if (j > needed) {
      out.append(bytes.data() + i, needed + 1);
      i += needed + 1;
    } else {
      // The maximal ill-formed subpart ends before the byte that broke the sequence, which is
      // examined again on its own.
      out.append(replacement);
      // For F0 9F 41, the loop stops at j = 2: one U+FFFD stands for F0 9F, and 41 is then copied
      // as the letter A.
      i += j;
    }
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  // Exact for valid input; a replaced single byte grows to three, so the string may still have to
  // grow.
  out.reserve(bytes.size());
  append_valid_utf8(out, bytes);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const LeadByte lead = classify_lead_byte(p[i]);
    if (lead.continuation_bytes == 0) return false;
    const std::size_t needed = lead.continuation_bytes;
    unsigned char lower = lead.first_lower, upper = lead.first_upper;
    // Keeps the loop below from reading past the end: for E2 82 alone, 0 + 2 >= 2 refuses the
    // text.
    if (i + needed >= size) return false;
    for (std::size_t j = 1; j <= needed; ++j) {
      unsigned char c = p[i + j];
      if (c < lower || c > upper) return false;
      lower = 0x80;
      upper = 0xBF;
    }
    i += needed + 1;
  }
  return true;
}

bool is_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // Carriage return and line feed fall below 0x20, so an accepted value stays on one header
    // line. An empty value passes.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Folding never changes the length, so different sizes cannot match. Bytes outside A to Z and a
  // to z must be identical.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace zuno
