#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform::log {

/// Appends lines to one file from a thread of its own. Producers never wait for
/// the disk: a full queue drops the line and counts it.
class FileWriter {
 public:
  /// Opens (creating when absent) the file for appending and starts the thread.
  static std::expected<std::unique_ptr<FileWriter>, std::string> open(
      const std::filesystem::path& path, std::size_t capacity);

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  /// Writes out whatever is queued, then ends the thread.
  ~FileWriter();

  /// Queues one line (with its line feed); false when it was dropped.
  bool push(std::string line);

  [[nodiscard]] static std::size_t dropped() noexcept { return dropped_.load(); }

 private:
  FileWriter(int fd, std::size_t capacity);
  void run();

  int fd_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
  static inline std::atomic<std::size_t> dropped_{0};
};

}  // namespace platform::log
