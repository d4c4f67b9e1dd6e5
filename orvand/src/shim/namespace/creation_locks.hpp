#pragma once
// Per-database locks on table names, taken before DuckDB creates, drops or
// renames a table. DuckDB starts a database's snapshot at its first use in a
// transaction, so a creator that waits here first sees the other creator's
// committed table instead of conflicting with it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orvand::shim {

class CreationLockTable {
 public:
  using Key = std::pair<std::string, std::string>;  // (schema, lower-cased table)

  /// Waits up to `wait` for the key; true when `owner` holds it afterwards
  /// (also when it already did).
  bool acquire(const Key& key, std::uint64_t owner, std::chrono::milliseconds wait);
  void release(const Key& key, std::uint64_t owner);
  [[nodiscard]] bool held_by(const Key& key, std::uint64_t owner);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::uint64_t> owners_;
};

/// Holds one key until destroyed.
class CreationLock {
 public:
  CreationLock(std::shared_ptr<CreationLockTable> table, CreationLockTable::Key key,
               std::uint64_t owner)
      : table_(std::move(table)), key_(std::move(key)), owner_(owner) {}
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;
  ~CreationLock() { table_->release(key_, owner_); }

 private:
  std::shared_ptr<CreationLockTable> table_;
  CreationLockTable::Key key_;
  std::uint64_t owner_;
};

}  // namespace orvand::shim
