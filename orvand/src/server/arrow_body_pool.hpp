#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvand::server {

// Message bodies the engine is done with, kept for the next messages: a
// body of a few megabytes taken fresh from the system each time costs the
// decoding thread a page fault for each of its pages. Small bodies and what
// passes the cap are left to the allocator.
class BodyPool : public std::enable_shared_from_this<BodyPool> {
 public:
  std::shared_ptr<std::byte[]> take(std::size_t size) {
    if (size < kPooledFrom) return std::shared_ptr<std::byte[]>(new std::byte[size]);
    const std::size_t capacity = (size + kPooledFrom - 1) / kPooledFrom * kPooledFrom;
    std::unique_ptr<std::byte[]> block;
    std::size_t have = capacity;
    {
      std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second >= size) {
          have = it->second;
          block = std::move(it->first);
          pooled_bytes_ -= have;
          free_.erase(it);
          break;
        }
      }
    }
    if (!block) block.reset(new std::byte[capacity]);
    std::weak_ptr<BodyPool> pool = weak_from_this();
    return std::shared_ptr<std::byte[]>(block.release(), [pool, have](std::byte* p) {
      std::unique_ptr<std::byte[]> owned(p);
      if (auto alive = pool.lock()) alive->give_back(std::move(owned), have);
    });
  }

 private:
  static constexpr std::size_t kPooledFrom = std::size_t{1} << 20;
  static constexpr std::size_t kPooledBytes = std::size_t{128} << 20;

  void give_back(std::unique_ptr<std::byte[]> block, std::size_t capacity) {
    std::lock_guard lock(mutex_);
    if (pooled_bytes_ + capacity > kPooledBytes) return;
    pooled_bytes_ += capacity;
    free_.emplace_back(std::move(block), capacity);
  }

  std::mutex mutex_;
  std::vector<std::pair<std::unique_ptr<std::byte[]>, std::size_t>> free_;
  std::size_t pooled_bytes_ = 0;
};

}  // namespace orvand::server
