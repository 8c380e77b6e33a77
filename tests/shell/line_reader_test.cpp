#include "shell/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace zuno::console {
namespace {

// Every line `input` holds, read through a pipe that a writer fills `piece` bytes at a time.
std::vector<std::string> lines_of(const std::string& input, std::size_t block_size,
                                  std::size_t piece) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {"<no pipe>"};
  std::thread writer([&] {
    for (std::size_t at = 0; at < input.size(); at += piece) {
      std::size_t count = std::min(piece, input.size() - at);
      if (::write(pipe_ends[1], input.data() + at, count) != static_cast<ssize_t>(count)) break;
    }
    ::close(pipe_ends[1]);
  });
  std::vector<std::string> lines;
  LineReader reader(pipe_ends[0], block_size);
  while (auto line = reader.next()) lines.push_back(std::move(*line));
  bool ends_for_good = !reader.next();
  writer.join();
  ::close(pipe_ends[0]);
  if (!ends_for_good) lines.push_back("<a line after the end>");
  return lines;
}

TEST(LineReader, SplitsAtNewlinesWhateverTheBlocksAndReadsBreakUp) {
  const std::string long_line(1000, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\nbc\n", {"a", "bc"}},
      {"no newline at the end", {"no newline at the end"}},
      {"abc\n", {"abc"}},                // the newline is the last byte of a block of 4
      {"abcd\nefgh", {"abcd", "efgh"}},  // a block of 4 fills up just before the newline
      {"abcdefghij\nk\n\nlast", {"abcdefghij", "k", "", "last"}},
      {"\r\n \n", {"\r", " "}},
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
      {"s\n" + long_line + "\n" + long_line.substr(1) + "y\nend\n",
       {"s", long_line, long_line.substr(1) + "y", "end"}},
  };
  for (const Case& c : cases) {
    for (std::size_t block_size : {std::size_t{1}, std::size_t{4}, std::size_t{65536}}) {
      for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size() + 1}) {
        EXPECT_EQ(lines_of(c.input, block_size, piece), c.lines)
            << "input of " << c.input.size() << " bytes, block " << block_size << ", pieces of "
            << piece << ": " << c.input.substr(0, 40);
      }
    }
  }
}

TEST(LineReader, LongLinesEndWhereverTheGrowingBlocksDo) {
  // A long line's blocks double in size from the first: lines of every length around their
  // sums (1, 3, 7, ... and 4, 12, 28, ...), after a line that leaves the first block part-read.
  for (std::size_t block_size : {std::size_t{1}, std::size_t{4}}) {
    for (std::size_t length = 0; length <= 70; ++length) {
      const std::string line(length, 'x');
      const std::vector<std::string> expected = {"ab", line, "c" + line, "end"};
      for (std::size_t piece : {std::size_t{5}, std::size_t{1000}}) {
        EXPECT_EQ(lines_of("ab\n" + line + "\nc" + line + "\nend", block_size, piece), expected)
            << "line of " << length << ", block " << block_size << ", pieces of " << piece;
      }
    }
  }
}

}  // namespace
}  // namespace zuno::console
