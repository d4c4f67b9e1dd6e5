/*
 * Grants keys to numeric owners: acquire waits on a shared condition variable until the key is
 * free or already the caller's, and release wakes the waiters.
 */
#include "shim/namespace/creation_locks.hpp"

namespace orvand::shim {

bool CreationLockTable::acquire(const Key& key, std::uint64_t owner,
                                std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  const bool got = cv_.wait_for(lock, wait, [&] {
    auto it = owners_.find(key);
    return it == owners_.end() || it->second == owner;
  });
  if (!got) return false;
  // Acquisitions are not counted: one release frees the key however often its owner acquired it.
  owners_[key] = owner;
  return true;
}

void CreationLockTable::release(const Key& key, std::uint64_t owner) {
  {
    std::lock_guard lock(mu_);
    auto it = owners_.find(key);
    if (it == owners_.end() || it->second != owner) return;
    owners_.erase(it);
  }
  cv_.notify_all();
}

bool CreationLockTable::held_by(const Key& key, std::uint64_t owner) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(key);
  return it != owners_.end() && it->second == owner;
}

}  // namespace orvand::shim
