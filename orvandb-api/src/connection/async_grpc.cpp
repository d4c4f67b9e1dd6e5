#include "async_grpc.hpp"

#include <functional>
#include <memory>
#include <mutex>

#include "blocking_call.hpp"

namespace orvandb::async_grpc {

namespace grpc = core::grpc;

namespace {

// What the waiting task and the thread running the query share: the
// client once it is connected, and whether the task stopped waiting.
class QueryCall {
 public:
  void cancel() noexcept {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (client_) client_->cancel_calls();
  }
  // Called by the running thread once connected; a call cancelled before
  // that is refused from its first request on.
  void connected(const grpc::GrpcClient& client) {
    std::lock_guard lock(mutex_);
    client_ = &client;
    if (cancelled_) client_->cancel_calls();
  }
  void done() {
    std::lock_guard lock(mutex_);
    client_ = nullptr;
  }

 private:
  std::mutex mutex_;
  const grpc::GrpcClient* client_ = nullptr;
  bool cancelled_ = false;
};

Result<arrow_ipc::ArrowBatchStream> run_query(QueryCall& call, grpc::GrpcConfig config,
                                              const std::string& sql) {
  std::optional<grpc::BufferedResult> collected;
  {
    auto client = grpc::GrpcClient::connect(std::move(config));
    if (!client) return std::unexpected(Error::from_client_error(std::move(client).error()));
    call.connected(*client);
    auto result = client->execute_query_buffered(sql);
    call.done();
    if (!result) return std::unexpected(Error::from_client_error(std::move(result).error()));
    collected.emplace(std::move(*result));
    // The channel closes here, before the decoding.
  }
  grpc::ResultBatch parts;
  parts.parts = std::move(collected->parts);
  return arrow_ipc::decode_part(arrow_ipc::bytes_collect(std::move(parts)));
}

}  // namespace

// The calls are named before they are awaited: a temporary with a
// destructor inside a co_await expression is not safe with this compiler.

asio::awaitable<Result<grpc::GrpcClient>> connect(grpc::GrpcConfig config) {
  std::function<Result<grpc::GrpcClient>()> work = [config = std::move(config)]() mutable {
    auto client = grpc::GrpcClient::connect(std::move(config));
    if (!client) {
      return Result<grpc::GrpcClient>(
          std::unexpected(Error::from_client_error(std::move(client).error())));
    }
    return Result<grpc::GrpcClient>(std::move(*client));
  };
  // A connect ends by itself: at once for a refused address, at the connect
  // time-out at the latest.
  std::function<void()> cancel = [] {};
  auto connected = blocking_call::run<grpc::GrpcClient>(std::move(work), std::move(cancel));
  co_return co_await std::move(connected);
}

asio::awaitable<Result<arrow_ipc::ArrowBatchStream>> query(grpc::GrpcConfig config,
                                                           std::string sql) {
  auto call = std::make_shared<QueryCall>();
  std::function<Result<arrow_ipc::ArrowBatchStream>()> work = [call, config = std::move(config),
                                                               sql = std::move(sql)]() mutable {
    return run_query(*call, std::move(config), sql);
  };
  std::function<void()> cancel = [call] { call->cancel(); };
  auto done = blocking_call::run<arrow_ipc::ArrowBatchStream>(std::move(work), std::move(cancel));
  co_return co_await std::move(done);
}

}  // namespace orvandb::async_grpc
