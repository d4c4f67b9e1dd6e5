#include "wire/socket_stream.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace orvand::wire {
namespace {
constexpr int kPollMs = 100;
constexpr std::size_t kReadBuffer = 256 * 1024;
}  // namespace

SocketStream::SocketStream(UniqueFd fd, const std::atomic<bool>* stop)
    : fd_(std::move(fd)), stop_(stop) {
  buf_.resize(kReadBuffer);
  // A receive that waits at most kPollMs looks at the stop flag as often as
  // a poll would, in one system call a read instead of two.
  timeval tv{0, kPollMs * 1000};
  timed_receive_ = ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

IoStatus SocketStream::fill() {
  std::size_t n = 0;
  if (IoStatus s = receive(buf_.data(), buf_.size(), n); s != IoStatus::Ok) return s;
  pos_ = 0;
  len_ = n;
  return IoStatus::Ok;
}

IoStatus SocketStream::receive(char* dst, std::size_t capacity, std::size_t& got) {
  while (true) {
    if (stop_ && stop_->load(std::memory_order_relaxed)) return IoStatus::Stopped;
    int wait_ms = kPollMs;
    if (deadline_) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return IoStatus::TimedOut;
      wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, left.count()));
    }
    if (deadline_ || !timed_receive_) {
      pollfd p{fd_.get(), POLLIN, 0};
      int rc = ::poll(&p, 1, wait_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return IoStatus::Failed;
      }
      if (rc == 0) continue;
    }
    ssize_t n = ::recv(fd_.get(), dst, capacity, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? IoStatus::Closed : IoStatus::Failed;
    }
    if (n == 0) return IoStatus::Closed;
    got = static_cast<std::size_t>(n);
    received_ += got;
    return IoStatus::Ok;
  }
}

IoStatus SocketStream::read_exact(char* dst, std::size_t n) {
  while (n > 0) {
    if (pos_ == len_) {
      IoStatus s = fill();
      if (s != IoStatus::Ok) return s;
    }
    std::size_t take = std::min(n, len_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return IoStatus::Ok;
}

IoStatus SocketStream::read_into(std::string& out, std::size_t n) {
  // A length is only a claim: memory is taken for the bytes that came.
  out.clear();
  while (out.size() < n) {
    const std::size_t left = n - out.size();
    if (pos_ == len_ && left >= buf_.size()) {
      // What is left of a long body is received into it directly, not
      // copied once more through the read buffer: the string grows by at
      // most a read buffer (or into the room it already has) ahead of the
      // bytes, as it would through the buffer.
      const std::size_t had = out.size();
      const std::size_t want = std::min(left, std::max(out.capacity() - had, buf_.size()));
      IoStatus s = IoStatus::Ok;
      out.resize_and_overwrite(had + want, [&](char* p, std::size_t) noexcept {
        std::size_t got = 0;
        s = receive(p + had, want, got);
        return had + got;
      });
      if (s != IoStatus::Ok) return s;
      continue;
    }
    if (pos_ == len_) {
      IoStatus s = fill();
      if (s != IoStatus::Ok) return s;
    }
    std::size_t take = std::min(left, len_ - pos_);
    out.append(buf_.data() + pos_, take);
    pos_ += take;
  }
  return IoStatus::Ok;
}

IoStatus SocketStream::peek(char& out) {
  if (pos_ == len_) {
    IoStatus s = fill();
    if (s != IoStatus::Ok) return s;
  }
  out = buf_[pos_];
  return IoStatus::Ok;
}

IoStatus SocketStream::skip(std::uint64_t n) {
  while (n > 0) {
    if (pos_ == len_) {
      IoStatus s = fill();
      if (s != IoStatus::Ok) return s;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
    pos_ += take;
    n -= take;
  }
  return IoStatus::Ok;
}

IoStatus SocketStream::write_all(const char* data, std::size_t n) {
  iovec part{const_cast<char*>(data), n};
  return write_all(&part, 1);
}

IoStatus SocketStream::write_all(const iovec* parts, std::size_t count) {
  constexpr std::size_t kBatch = 8;
  std::array<iovec, kBatch> batch{};
  std::size_t first = 0;  // the first part not wholly sent
  std::size_t done = 0;   // its bytes already sent
  // A stop request does not cut a message short: it ends only a write that
  // stays blocked (the peer does not read) for half a second after it.
  int stalled_while_stopping = 0;
  while (true) {
    while (first < count && parts[first].iov_len == done) {
      ++first;
      done = 0;
    }
    if (first == count) return IoStatus::Ok;
    const std::size_t n = std::min(kBatch, count - first);
    std::copy(parts + first, parts + first + n, batch.begin());
    batch[0].iov_base = static_cast<char*>(batch[0].iov_base) + done;
    batch[0].iov_len -= done;
    msghdr msg{};
    msg.msg_iov = batch.data();
    msg.msg_iovlen = n;
    ssize_t w = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      auto sent = static_cast<std::size_t>(w);
      while (sent > 0) {
        const std::size_t take = std::min(sent, parts[first].iov_len - done);
        done += take;
        sent -= take;
        if (done == parts[first].iov_len) {
          ++first;
          done = 0;
        }
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (stop_ && stop_->load(std::memory_order_relaxed) && ++stalled_while_stopping > 5)
        return IoStatus::Stopped;
      pollfd p{fd_.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, kPollMs);
      if (rc < 0 && errno != EINTR) return IoStatus::Failed;
      if (rc > 0 && (p.revents & (POLLERR | POLLHUP)) != 0 && (p.revents & POLLOUT) == 0)
        return IoStatus::Closed;
      continue;
    }
    return (errno == EPIPE || errno == ECONNRESET) ? IoStatus::Closed : IoStatus::Failed;
  }
}

void SocketStream::shutdown() noexcept {
  if (fd_.get() >= 0) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace orvand::wire
