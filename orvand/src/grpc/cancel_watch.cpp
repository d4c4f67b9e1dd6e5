/*
 * Polls the call from a thread of its own and interrupts the statement at most once.
 */
#include "grpc/cancel_watch.hpp"

#include <chrono>

namespace orvand::grpc_service {

CancelWatch::CancelWatch(::grpc::ServerContext& ctx, duckdb_connection conn)
    : thread_([this, &ctx, conn] {
        std::unique_lock lock(mu_);
        while (!done_) {
          if (ctx.IsCancelled()) {
            cancelled_.store(true);
            duckdb_interrupt(conn);
            return;
          }
          // Waiting releases mu_, so the destructor can set done_ and wake the thread before the
          // 50 ms pass.
          cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
      }) {}

CancelWatch::~CancelWatch() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace orvand::grpc_service
