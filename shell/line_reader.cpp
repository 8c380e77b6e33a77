#include "shell/line_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fatal.h"

namespace zuno::console {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Asks for huge pages over the whole 2 MiB pages inside [data, data + size): a long line's
// memory is then faulted in 2 MiB at a time. Without transparent huge pages nothing changes.
void advise_huge_pages(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const auto first = (begin + huge_page - 1) & ~(huge_page - 1);
  const auto last = (begin + size) & ~(huge_page - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

LineReader::Block::Block(std::size_t size) : size_(size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) fatal("zuno-bridge: out of memory reading a line");
  data_ = static_cast<char*>(memory);
  advise_huge_pages(data_, size_);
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
    : fd_(fd), block_size_(block_size == 0 ? 1 : block_size) {
#if defined(F_SETPIPE_SZ)
  // A pipe holds 64 KiB by default: a long line would cross it in thousands of reads, each
  // waiting for the writer. A larger buffer is a request; past the user's limit it is refused
  // and the pipe stays as it was.
  struct stat status {};
  if (::fstat(fd_, &status) == 0 && S_ISFIFO(status.st_mode)) {
    int size = ::fcntl(fd_, F_GETPIPE_SZ);
    if (size >= 0 && static_cast<std::size_t>(size) < (std::size_t{1} << 20))
      ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
  }
#endif
}

std::size_t LineReader::next_block_size() const {
  // Doubling keeps a long line's blocks few; the cap bounds what one block adds to the memory
  // a line costs.
  return std::max(block_size_, std::min(blocks_.back().size() * 2, huge_page));
}

bool LineReader::fill() {
  if (ended_) return false;
  for (;;) {
    ssize_t count = ::read(fd_, blocks_.back().data() + end_, blocks_.back().size() - end_);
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
      if (end_ == blocks_.back().size()) {
        // The line goes on past this block: keep it and read on into a fresh one.
        if (blocks_.size() == 1) first_begin_ = begin_;
        blocks_.emplace_back(next_block_size());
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
      std::size_t length = stop - first_begin_;
      for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) length += blocks_[i].size();
      line.reserve(length);
      advise_huge_pages(line.data(), length);
      for (std::size_t i = 0; i + 1 < blocks_.size(); ++i) {
        std::size_t from = i == 0 ? first_begin_ : 0;
        line.append(blocks_[i].data() + from, blocks_[i].size() - from);
        blocks_[i] = Block();
      }
      line.append(last, stop);
      blocks_.erase(blocks_.begin(), blocks_.end() - 1);
    }
    begin_ = newline ? stop + 1 : stop;
    if (begin_ == end_) begin_ = end_ = 0;
    if (blocks_.back().size() > block_size_ && end_ - begin_ <= block_size_) {
      // A long line's last block would otherwise stay while the caller works on the line (a
      // 2 MiB block beside an upload being decoded): what is left of it moves to a fresh block.
      Block fresh(block_size_);
      std::memcpy(fresh.data(), blocks_.back().data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      blocks_.back() = std::move(fresh);
    }
    return line;
  }
}

}  // namespace zuno::console
