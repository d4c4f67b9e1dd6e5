/*
 * A watch thread sleeps until the budget passes or the destructor sets done_, and interrupts the
 * connection only in the first case.
 */
#include "engine/interrupt_after.hpp"

namespace orvand::engine {

InterruptAfter::InterruptAfter(duckdb_connection conn, std::chrono::milliseconds budget)
    : watch_([this, conn, budget] {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, budget, [this] { return done_; })) duckdb_interrupt(conn);
      }) {}

InterruptAfter::~InterruptAfter() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  // Wakes the watch early, so the join need not last the rest of the budget.
  cv_.notify_one();
  watch_.join();
}

}  // namespace orvand::engine
