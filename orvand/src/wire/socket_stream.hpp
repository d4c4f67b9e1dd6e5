#pragma once
// Blocking reads and writes on a client socket that wake every 100 ms to
// look at a stop flag, so that a session blocked on a silent or stalled
// client still notices shutdown.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "wire/unique_fd.hpp"

namespace orvand::wire {

/// TimedOut: the deadline set with `set_deadline` passed first.
enum class IoStatus : std::uint8_t { Ok, Closed, Failed, Stopped, TimedOut };

class SocketStream {
 public:
  SocketStream(UniqueFd fd, const std::atomic<bool>* stop);

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  /// Reads exactly n bytes. Closed when the peer ends the stream first
  /// (also when it ends before the first byte).
  IoStatus read_exact(char* dst, std::size_t n);
  /// Reads n bytes into out (replacing its content). The string grows with
  /// the bytes that arrive, never ahead of them to an announced length.
  IoStatus read_into(std::string& out, std::size_t n);
  /// The next byte, waiting for it, left to be read.
  IoStatus peek(char& out);
  /// Reads and drops n bytes, in pieces.
  IoStatus skip(std::uint64_t n);
  /// Bytes received and not read yet: what can be read without waiting.
  [[nodiscard]] std::size_t buffered() const noexcept { return len_ - pos_; }
  /// True when no byte arrived since the connection opened.
  [[nodiscard]] bool nothing_received() const noexcept { return received_ == 0; }

  /// Reads fail with TimedOut once `deadline` has passed; nullopt: no limit.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept {
    deadline_ = deadline;
  }

  /// Writes all bytes; blocks while the peer does not read.
  IoStatus write_all(const char* data, std::size_t n);
  /// Writes all bytes of `parts`, in order, gathered into as few calls as
  /// the socket takes.
  IoStatus write_all(const iovec* parts, std::size_t count);

  /// Wakes any blocked call of another thread and ends both directions.
  void shutdown() noexcept;

 private:
  IoStatus fill();
  // One receive of at most `capacity` bytes into `dst`, waiting for them as
  // `fill` does; `got` is what came.
  IoStatus receive(char* dst, std::size_t capacity, std::size_t& got);

  UniqueFd fd_;
  const std::atomic<bool>* stop_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t received_ = 0;
  bool timed_receive_ = false;  // receives wait at most 100 ms of their own
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace orvand::wire
