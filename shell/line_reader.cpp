#include "shell/line_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fatal.h"

namespace zuno::console {

LineReader::Block::Block(std::size_t size) : size_(size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) fatal("zuno-bridge: out of memory reading a line");
  data_ = static_cast<char*>(memory);
}

LineReader::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LineReader::Block& LineReader::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    Block gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

LineReader::Block::~Block() {
  if (data_) ::munmap(data_, size_);
}

LineReader::LineReader(int fd, std::size_t block_size)
    : fd_(fd), block_size_(block_size == 0 ? 1 : block_size) {}

bool LineReader::fill() {
  if (ended_) return false;
  for (;;) {
    ssize_t count = ::read(fd_, blocks_.back().data() + end_, block_size_ - end_);
    if (count > 0) {
      end_ += static_cast<std::size_t>(count);
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    ended_ = true;
    return false;
  }
}

std::optional<std::string> LineReader::next() {
  if (blocks_.empty()) blocks_.emplace_back(block_size_);
  std::size_t searched = begin_;
  for (;;) {
    const char* last = blocks_.back().data();
    const void* newline = std::memchr(last + searched, '\n', end_ - searched);
    std::size_t stop =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - last) : end_;
    if (!newline) {
      searched = end_;
      if (end_ == block_size_) {
        // The line goes on past this block: keep it and read on into a fresh one.
        if (blocks_.size() == 1) first_begin_ = begin_;
        blocks_.emplace_back(block_size_);
        begin_ = end_ = searched = 0;
        continue;
      }
      if (fill()) continue;
      if (blocks_.size() == 1 && begin_ == end_) return std::nullopt;
    }

    // The line is complete: the earlier blocks, then [begin_, stop) of the last one.
    std::string line;
    if (blocks_.size() == 1) {
      line.assign(last + begin_, stop - begin_);
    } else {
      std::size_t length = (block_size_ - first_begin_) + (blocks_.size() - 2) * block_size_ + stop;
      line.reserve(length);
      for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) {
        std::size_t from = i == 0 ? first_begin_ : 0;
        line.append(blocks_[i].data() + from, block_size_ - from);
        blocks_[i] = Block();
      }
      line.append(last, stop);
      blocks_.erase(blocks_.begin(), blocks_.end() - 1);
    }
    begin_ = newline ? stop + 1 : stop;
    if (begin_ == end_) begin_ = end_ = 0;
    return line;
  }
}

}  // namespace zuno::console
