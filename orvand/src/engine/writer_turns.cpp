/*
 * Keeps one note per turn of who holds it, so that a waiting statement can interrupt a holder past
 * its bound. One mutex guards the notes, and the cut flag tells the holder why it was stopped.
 */
#include "engine/writer_turns.hpp"

namespace orvand::engine {

WriterTurns& WriterTurns::instance() {
  static WriterTurns turns;
  return turns;
}

WriterTurns::Holding::Holding(WriterTurns& turns, const void* turn, duckdb_connection conn,
                              std::atomic<bool>& cut)
    : turns_(turns), turn_(turn), cut_(cut) {
  cut_.store(false);
  std::lock_guard lock(turns_.mu_);
  turns_.holders_[turn_] = Holder{conn, &cut_, std::chrono::steady_clock::now()};
}

WriterTurns::Holding::~Holding() {
  {
    // Under the lock: no waiter interrupts the connection after this.
    std::lock_guard lock(turns_.mu_);
    turns_.holders_.erase(turn_);
  }
  cut_.store(false);
}

bool WriterTurns::cut_long_holder(const void* turn, std::chrono::steady_clock::duration bound) {
  std::lock_guard lock(mu_);
  auto it = holders_.find(turn);
  // A holder already cut is left alone: a second waiter gets false and sends no second interrupt.
  if (it == holders_.end() || it->second.cut->load()) return false;
  if (std::chrono::steady_clock::now() - it->second.since < bound) return false;
  it->second.cut->store(true);
  duckdb_interrupt(it->second.conn);
  return true;
}

}  // namespace orvand::engine
