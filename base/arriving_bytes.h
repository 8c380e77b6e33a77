#pragma once

// Bytes of a length known in advance that arrive in pieces of a fixed size, in any order and on
// any thread, while a reader already sends the front of them on: an upload can start as soon as
// its first piece is in, instead of after its last. The pieces are written in place, each by the
// one thread that was handed it, so the bytes exist once; the reader only ever sees the front
// whose pieces have all been written, which nobody writes any more.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace zuno {

class ArrivingBytes {
 public:
  // Null when `total` bytes cannot be had. Only address space is taken: the pages are touched
  // as the pieces fill them, so bytes announced and never sent cost little memory.
  static std::shared_ptr<ArrivingBytes> make(std::size_t total, std::size_t piece_size);

  ArrivingBytes(const ArrivingBytes&) = delete;
  ArrivingBytes& operator=(const ArrivingBytes&) = delete;

  std::size_t total() const { return total_; }
  std::size_t piece_size() const { return piece_size_; }

  // The piece that starts at `offset` (the last one may be shorter), for the caller alone to
  // write; empty when no piece starts there, the piece was handed out before, or the bytes
  // failed.
  std::optional<std::span<std::uint8_t>> start_piece(std::size_t offset);
  // The piece handed out at `offset` is written whole.
  void finish_piece(std::size_t offset);
  // No more bytes will come: the reader sees the failure once it has what is ready.
  void fail();

  struct Front {
    const std::uint8_t* data;
    std::size_t ready;  // bytes from the start whose pieces are all written
    bool failed;
  };
  Front front() const;
  bool complete() const { return front().ready == total_; }
  // Keeps `wake` to call once, from whichever thread next makes more bytes ready or fails them;
  // or, when more than `have` bytes are ready already or they failed, drops it and returns
  // false, so that the reader reads again instead of waiting. A later `wake` replaces one kept
  // before.
  bool wake_after(std::size_t have, std::function<void()> wake);

 private:
  enum class Piece : std::uint8_t { awaited, writing, written };
  ArrivingBytes(std::unique_ptr<std::uint8_t[]> data, std::size_t total, std::size_t piece_size);

  const std::unique_ptr<std::uint8_t[]> data_;
  const std::size_t total_;
  const std::size_t piece_size_;
  mutable std::mutex mutex_;
  std::vector<Piece> pieces_;
  std::size_t ready_ = 0;
  bool failed_ = false;
  std::function<void()> wake_;
};

}  // namespace zuno
