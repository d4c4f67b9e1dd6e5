#pragma once
// Statements that may not run beside each other (the writers of one table
// catalog) take turns on a mutex. A statement that has held its turn past a
// bound while another waits for it is interrupted, so that no one
// statement holds the others back for longer than that bound.

#include <duckdb.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

namespace orvand::engine {

class WriterTurns {
 public:
  /// How long a statement may keep its turn while another waits for it.
  static constexpr std::chrono::seconds kHoldWhileOthersWait{5};

  static WriterTurns& instance();

  /// The holder's note, taken once it has its turn and dropped before the
  /// turn is given back: while noted, a waiter may interrupt `conn` and
  /// raise `cut`.
  class Holding {
   public:
    Holding(WriterTurns& turns, const void* turn, duckdb_connection conn, std::atomic<bool>& cut);
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;
    ~Holding();

   private:
    WriterTurns& turns_;
    const void* turn_;
    std::atomic<bool>& cut_;
  };

  /// Called by a statement waiting for `turn`: interrupts its holder once
  /// that has held it for `bound`. Answers whether it did.
  bool cut_long_holder(const void* turn, std::chrono::steady_clock::duration bound);

 private:
  struct Holder {
    duckdb_connection conn = nullptr;
    std::atomic<bool>* cut = nullptr;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mu_;
  std::map<const void*, Holder> holders_;  // guarded by mu_
};

}  // namespace orvand::engine
