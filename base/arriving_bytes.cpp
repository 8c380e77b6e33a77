/*
 * Keeps one buffer filled piece by piece and tracks how far its front is written without a gap. A
 * piece goes from awaited to writing in start_piece and to written in finish_piece, which moves
 * the front and wakes a waiting reader. One mutex guards the states, the front, the failure flag
 * and the waker, but not the writing of the bytes.
 */
#include "base/arriving_bytes.h"

#include <algorithm>
#include <new>

namespace zuno {

std::shared_ptr<ArrivingBytes> ArrivingBytes::make(std::size_t total, std::size_t piece_size) {
  // The constructor divides by the piece size.
  if (piece_size == 0) return nullptr;
  // Left uninitialised on purpose: zeroing would touch every page up front.
  std::unique_ptr<std::uint8_t[]> data(new (std::nothrow) std::uint8_t[total ? total : 1]);
  if (!data) return nullptr;
  return std::shared_ptr<ArrivingBytes>(new ArrivingBytes(std::move(data), total, piece_size));
}

ArrivingBytes::ArrivingBytes(std::unique_ptr<std::uint8_t[]> data, std::size_t total,
                             std::size_t piece_size)
    : data_(std::move(data)),
      total_(total),
      piece_size_(piece_size),
      pieces_(total / piece_size + (total % piece_size ? 1 : 0), Piece::awaited) {}

std::optional<std::span<std::uint8_t>> ArrivingBytes::start_piece(std::size_t offset) {
  std::lock_guard lock(mutex_);
  if (failed_ || offset % piece_size_ != 0 || offset >= total_) return std::nullopt;
  Piece& piece = pieces_[offset / piece_size_];
  if (piece != Piece::awaited) return std::nullopt;
  piece = Piece::writing;
  // With 10 bytes in pieces of 4, offset 8 yields the last 2.
  return std::span<std::uint8_t>(data_.get() + offset, std::min(piece_size_, total_ - offset));
}

void ArrivingBytes::finish_piece(std::size_t offset) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (offset % piece_size_ != 0 || offset >= total_) return;
    Piece& piece = pieces_[offset / piece_size_];
    if (piece != Piece::writing) return;
    piece = Piece::written;
    const std::size_t had = ready_;
    // Pieces written ahead of a gap count once it closes: with 10 bytes in pieces of 4, finishing
    // the first piece last takes next to 3 and ready_ from 0 to min(12, 10) = 10.
    std::size_t next = ready_ / piece_size_;
    while (next < pieces_.size() && pieces_[next] == Piece::written) ++next;
    ready_ = std::min(next * piece_size_, total_);
    if (ready_ > had) wake = std::move(wake_);
  }
  // Called outside the lock: the waker may ask for the front again straight away.
  if (wake) wake();
}

void ArrivingBytes::fail() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    failed_ = true;
    wake = std::move(wake_);
  }
  if (wake) wake();
}

ArrivingBytes::Front ArrivingBytes::front() const {
  std::lock_guard lock(mutex_);
  return Front{data_.get(), ready_, failed_};
}

bool ArrivingBytes::wake_after(std::size_t have, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that finish_piece and fail take, so progress made since the reader's
  // last front() is not missed.
  if (failed_ || ready_ > have || ready_ == total_) {
    wake_ = nullptr;
    return false;
  }
  wake_ = std::move(wake);
  return true;
}

}  // namespace zuno
