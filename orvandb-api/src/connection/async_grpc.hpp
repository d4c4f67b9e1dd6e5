#pragma once
// The gRPC transport of the asynchronous connection. The gRPC client blocks,
// so each step runs on a thread of its own while the caller's task waits
// without holding its executor; a task that stops waiting ends its calls.

#include <string>

#include <asio/awaitable.hpp>

#include "orvandb/arrow_ipc.hpp"
#include "orvandb/core/grpc/client.hpp"
#include "orvandb/error.hpp"

namespace orvandb::async_grpc {

/// The connected client of `config` (channel ready or the connect error).
asio::awaitable<Result<core::grpc::GrpcClient>> connect(core::grpc::GrpcConfig config);

/// `sql` run on a channel of its own, opened from `config` and dropped once
/// the result is complete: all parts collected, joined and decoded as one
/// Arrow IPC stream.
asio::awaitable<Result<arrow_ipc::ArrowBatchStream>> query(core::grpc::GrpcConfig config,
                                                           std::string sql);

}  // namespace orvandb::async_grpc
