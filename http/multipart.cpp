/*
 * Builds a single-file form body and serves it by offset. multipart_head() and multipart_tail()
 * make the text around the file, with the file name escaped and the media type checked on the way
 * in. FormBody keeps both texts beside the file's shared bytes and treats the three as one
 * continuous range: size() gives its full length, ready() how much of it can be sent now, and
 * read() copies from any position in it.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "base/text.h"

namespace zuno::http {
namespace {

std::size_t skip_token(std::string_view text, std::size_t at) {
  while (at < text.size() && is_tchar(text[at])) ++at;
  return at;
}

std::size_t skip_ows(std::string_view text, std::size_t at) {
  while (at < text.size() && is_ows(text[at])) ++at;
  return at;
}

// qdtext and quoted-pair of RFC 9110; the position after the closing quote, or npos.
std::size_t skip_quoted_string(std::string_view text, std::size_t at) {
  // `at` stands on the opening quote, which the caller has already checked.
  ++at;
  while (at < text.size()) {
    auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') return at + 1;
    if (c == '\\') {
      if (at + 1 >= text.size()) return std::string_view::npos;
      auto escaped = static_cast<unsigned char>(text[at + 1]);
      if (escaped != '\t' && (escaped < 0x20 || escaped == 0x7F)) return std::string_view::npos;
      at += 2;
      continue;
    }
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return std::string_view::npos;
    ++at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string quote_filename(std::string_view filename) {
  std::string out;
  out.reserve(filename.size() + 8);
  for (char c : filename) {
    switch (c) {
      case '\\':
      case '"':
        out += '\\';
        out += c;
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_media_type(std::string_view text) {
  std::size_t at = skip_token(text, 0);
  if (at == 0 || at >= text.size() || text[at] != '/') return false;
  std::size_t subtype = at + 1;
  at = skip_token(text, subtype);
  if (at == subtype) return false;
  for (;;) {
    at = skip_ows(text, at);
    if (at == text.size()) return true;
    if (text[at] != ';') return false;
    at = skip_ows(text, at + 1);
    if (at == text.size()) return true;
    // An empty parameter is let through, as in "a/b;;c=d": `at` stays on the second semicolon,
    // which the next round consumes. A semicolon at the very end passes too.
    if (text[at] == ';') continue;
    std::size_t name = at;
    at = skip_token(text, at);
    if (at == name || at >= text.size() || text[at] != '=') return false;
    ++at;
    if (at < text.size() && text[at] == '"') {
      at = skip_quoted_string(text, at);
      if (at == std::string_view::npos) return false;
    } else {
      std::size_t value = at;
      at = skip_token(text, at);
      if (at == value) return false;
    }
  }
}

std::string new_boundary() {
  static constexpr char digits[] = "0123456789abcdef";
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::string boundary = "----zuno-form-";
  // Two 64-bit draws, four bits per digit, give 32 hex digits after the prefix.
  for (int i = 0; i < 2; ++i) {
    std::uint64_t bits = generator();
    for (int j = 0; j < 16; ++j, bits >>= 4) boundary += digits[bits & 0xF];
  }
  return boundary;
}

std::string multipart_head(const FilePart& part, std::string_view boundary) {
  std::string head = "--";
  head += boundary;
  head += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  head += quote_filename(part.filename);
  head += "\"\r\n";
  if (part.content_type && is_media_type(*part.content_type)) {
    head += "Content-Type: " + *part.content_type + "\r\n";
  }
  head += "\r\n";
  return head;
}

std::string multipart_tail(std::string_view boundary) {
  // The leading line break belongs to the delimiter, not to the file's content.
  std::string tail = "\r\n--";
  tail += boundary;
  tail += "--\r\n";
  return tail;
}

// A null `bytes` becomes an empty vector here, so that size() and read() can dereference bytes_
// without a check.
FormBody::FormBody(const FilePart& part, std::string_view boundary)
    : head_(multipart_head(part, boundary)),
      bytes_(part.bytes ? part.bytes : std::make_shared<const std::vector<std::uint8_t>>()),
      arriving_(part.arriving),
      tail_(multipart_tail(boundary)) {}

std::uint64_t FormBody::size() const {
  // Counts the whole file even while it is arriving, so the length does not change as bytes come
  // in.
  return head_.size() + (arriving_ ? arriving_->total() : bytes_->size()) + tail_.size();
}

// With a head of 100 bytes, a file of 1000 and a tail of 50, 400 arrived bytes give an end of 500;
// once all 1000 are there it jumps to 1150.
FormBody::Ready FormBody::ready() const {
  if (!arriving_) return Ready{size(), false};
  auto front = arriving_->front();
  // The tail goes only after the whole file: a body cut short must not look finished.
  std::uint64_t end = head_.size() + front.ready;
  if (front.ready == arriving_->total()) end = size();
  return Ready{end, front.failed};
}

std::size_t FormBody::read(std::uint64_t offset, char* out, std::size_t room) const {
  std::string_view file(reinterpret_cast<const char*>(bytes_->data()), bytes_->size());
  std::string_view tail = tail_;
  if (arriving_) {
    auto front = arriving_->front();
    file = {reinterpret_cast<const char*>(front.data), front.ready};
    // With the tail left in, an offset just past the arrived bytes would land in it and send the
    // closing boundary in the middle of the file.
    if (front.ready < arriving_->total()) tail = {};
  }
  const std::string_view pieces[] = {head_, file, tail};
  std::size_t copied = 0;
  for (std::string_view piece : pieces) {
    // Skips the pieces that lie wholly before the offset. With a head of 100 bytes, offset 150
    // becomes 50 within the file. An empty piece is skipped here as well, so memcpy never gets its
    // possibly null pointer.
    if (offset >= piece.size()) {
      offset -= piece.size();
      continue;
    }
    std::size_t count = std::min<std::uint64_t>(piece.size() - offset, room - copied);
    std::memcpy(out + copied, piece.data() + offset, count);
    copied += count;
    // Later pieces are copied from their first byte.
    offset = 0;
    if (copied == room) break;
  }
  return copied;
}

}  // namespace zuno::http
