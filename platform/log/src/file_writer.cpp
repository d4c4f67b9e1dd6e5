#include "file_writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace platform::log {
namespace {

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failing disk has nobody to report to but the log itself: drop the rest.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::expected<std::unique_ptr<FileWriter>, std::string> FileWriter::open(
    const std::filesystem::path& path, std::size_t capacity) {
  // O_NOFOLLOW: the log may live in a shared temporary folder, where a planted
  // symbolic link must not redirect our appends to another file.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return std::unique_ptr<FileWriter>(new FileWriter(fd, capacity));
}

FileWriter::FileWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

bool FileWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      dropped_.fetch_add(1);
      return false;
    }
    try {
      queue_.push_back(std::move(line));
    } catch (const std::bad_alloc&) {
      dropped_.fetch_add(1);
      return false;
    }
  }
  wake_.notify_one();
  return true;
}

void FileWriter::run() {
  pthread_setname_np(pthread_self(), "log-writer");
  std::deque<std::string> batch;
  while (true) {
    bool stop = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      batch.swap(queue_);
      stop = stopping_;
    }
    try {
      std::string chunk;
      for (auto& line : batch) chunk += line;
      write_all(fd_, chunk);
    } catch (const std::bad_alloc&) {
      // No room to join them: the lines go out one by one.
      for (auto& line : batch) write_all(fd_, line);
    }
    batch.clear();
    if (stop) {
      // Lines queued between the swap and the stop flag were refused by push.
      return;
    }
  }
}

}  // namespace platform::log
