#pragma once
// A budget for work the engine does on a connection no client can cancel:
// the connection's statement is interrupted once the budget has passed.
// An interrupt that comes after the statement ended does nothing (the
// next statement starts uninterrupted), and the watch has ended when the
// object is gone.

#include <duckdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvand::engine {

class InterruptAfter {
 public:
  InterruptAfter(duckdb_connection conn, std::chrono::milliseconds budget);
  InterruptAfter(const InterruptAfter&) = delete;
  InterruptAfter& operator=(const InterruptAfter&) = delete;
  ~InterruptAfter();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::thread watch_;
};

}  // namespace orvand::engine
