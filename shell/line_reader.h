#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zuno::console {

// Reads lines from a file descriptor. A string that grows while a long line arrives holds the
// line twice each time it moves to a bigger buffer; here a line longer than a block gathers in
// blocks of its own and is then copied once into a string of its exact size, each block
// unmapped as soon as it is copied. Holding a line of any length costs the line and one block
// (2 MiB at most).
//
// A line of hundreds of megabytes (an upload's JSON) is read through few large reads: a pipe is
// asked for a 1 MiB buffer, the blocks of a long line double in size up to 2 MiB, and blocks and
// the line's string are backed by huge pages where the system has them, instead of a page fault
// for every 4 KiB.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t block_size = std::size_t{256} << 10);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its '\n', or nothing at the end of the input (a read error counts as
  // the end). A last line without '\n' is still a line.
  std::optional<std::string> next();

 private:
  // Anonymous memory of its own, so that letting go of it always gives it back to the system.
  class Block {
   public:
    Block() = default;
    explicit Block(std::size_t size);
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    char* data() const { return data_; }
    std::size_t size() const { return size_; }

   private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
  };

  // Reads into the current block after `end_`; false at the end of the input.
  bool fill();
  // The size of the block that continues a line after the last one.
  std::size_t next_block_size() const;

  int fd_;
  std::size_t block_size_;
  bool ended_ = false;
  // Bytes in [begin_, end_) of the last block are read and not handed out yet. The blocks before
  // it hold the start of a line that has no end yet: the first from `first_begin_` on, the
  // others whole.
  std::vector<Block> blocks_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t first_begin_ = 0;
};

}  // namespace zuno::console
