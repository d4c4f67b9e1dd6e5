#pragma once
// Interrupts a call's statement when the call ends early.

#include <duckdb.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvand::grpc_service {

/// Interrupts the statement on `conn` when the call ends early (the client
/// went away, cancelled, or its deadline passed).
class CancelWatch {
 public:
  CancelWatch(::grpc::ServerContext& ctx, duckdb_connection conn);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  [[nodiscard]] bool cancelled() const noexcept { return cancelled_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace orvand::grpc_service
