#pragma once
// One face over the blocking and the asynchronous client, so that a case is
// written once and run against both. The asynchronous session owns an
// io_context and runs each call on it to completion.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "async_run.hpp"
#include "orvandb/core/client/async_client.hpp"
#include "orvandb/core/client/async_copy_in.hpp"
#include "orvandb/core/client/async_query_stream.hpp"
#include "orvandb/core/client/client.hpp"
#include "orvandb/core/client/copy_in.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::test {

enum class DriverKind : std::uint8_t { Blocking, Async };

inline const char* driver_name(DriverKind kind) {
  return kind == DriverKind::Blocking ? "Blocking" : "Async";
}

/// A value a case expects, told apart by driver where the two differ.
template <class T>
struct PerDriver {
  T blocking;
  T async;
  [[nodiscard]] const T& of(DriverKind kind) const {
    return kind == DriverKind::Blocking ? blocking : async;
  }
};

template <class T>
using Result = core::ClientResult<T>;

class DriverStream {
 public:
  virtual ~DriverStream() = default;
  virtual Result<std::optional<core::RowBatch>> next_batch() = 0;
  [[nodiscard]] virtual const std::optional<std::vector<core::ResultColumn>>& columns() const = 0;
  [[nodiscard]] virtual bool finished() const = 0;
  [[nodiscard]] virtual std::size_t batch_size() const = 0;
};

class DriverCopy {
 public:
  virtual ~DriverCopy() = default;
  /// Grows the blocking writer's buffer; the asynchronous one has none.
  virtual void reserve(std::size_t bytes) = 0;
  virtual Result<void> write(std::span<const std::byte> chunk) = 0;
  virtual Result<void> flush() = 0;
  virtual Result<std::uint64_t> finish() = 0;
  virtual Result<void> cancel(std::string_view message) = 0;
};

class DriverSession {
 public:
  virtual ~DriverSession() = default;
  [[nodiscard]] virtual core::BackendKey backend_key() const = 0;
  /// The affected-row count of a simple query, as each client reads it.
  virtual Result<std::uint64_t> command(std::string_view sql) = 0;
  /// An extended query with binary results.
  virtual Result<std::unique_ptr<DriverStream>> stream(std::string_view sql,
                                                       std::size_t batch_size) = 0;
  virtual Result<std::unique_ptr<DriverCopy>> copy_in(std::string_view table,
                                                      std::span<const std::string> columns,
                                                      std::string_view format) = 0;
  /// Safe to call from another thread while a call of the session runs.
  [[nodiscard]] virtual Result<void> cancel() const = 0;
  [[nodiscard]] virtual bool desynchronized() const = 0;
};

namespace detail {

/// Runs the awaitable `make()` answers on `io` until it is done.
template <class T, class Make>
Result<T> run_on(asio::io_context& io, Make&& make) {
  std::optional<Result<T>> out;
  run_async(io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); });
  if (!out) {
    return std::unexpected(
        core::ClientError::make(core::ClientErrorKind::Internal, "the call did not complete"));
  }
  return std::move(*out);
}

class BlockingStream final : public DriverStream {
 public:
  explicit BlockingStream(core::QueryStream stream) : stream_(std::move(stream)) {}
  Result<std::optional<core::RowBatch>> next_batch() override { return stream_.next_batch(); }
  [[nodiscard]] const std::optional<std::vector<core::ResultColumn>>& columns() const override {
    return stream_.columns();
  }
  [[nodiscard]] bool finished() const override { return stream_.finished(); }
  [[nodiscard]] std::size_t batch_size() const override { return stream_.batch_size(); }

 private:
  core::QueryStream stream_;
};

class BlockingCopy final : public DriverCopy {
 public:
  explicit BlockingCopy(core::CopyInWriter writer) : writer_(std::move(writer)) {}
  void reserve(std::size_t bytes) override { writer_->reserve(bytes); }
  Result<void> write(std::span<const std::byte> chunk) override { return writer_->write(chunk); }
  Result<void> flush() override { return writer_->flush(); }
  Result<std::uint64_t> finish() override {
    return std::move(*std::exchange(writer_, {})).finish();
  }
  Result<void> cancel(std::string_view message) override {
    return std::move(*std::exchange(writer_, {})).cancel(message);
  }

 private:
  std::optional<core::CopyInWriter> writer_;
};

class BlockingSession final : public DriverSession {
 public:
  explicit BlockingSession(core::Client client) : client_(std::move(client)) {}
  [[nodiscard]] core::BackendKey backend_key() const override { return client_.backend_key(); }
  Result<std::uint64_t> command(std::string_view sql) override { return client_.simple_query(sql); }
  Result<std::unique_ptr<DriverStream>> stream(std::string_view sql,
                                               std::size_t batch_size) override {
    auto stream = client_.query_stream(sql, batch_size, core::protocol::format::kBinary);
    if (!stream) return std::unexpected(std::move(stream).error());
    return std::make_unique<BlockingStream>(std::move(*stream));
  }
  Result<std::unique_ptr<DriverCopy>> copy_in(std::string_view table,
                                              std::span<const std::string> columns,
                                              std::string_view format) override {
    auto writer = client_.copy_in(table, columns, format);
    if (!writer) return std::unexpected(std::move(writer).error());
    return std::make_unique<BlockingCopy>(std::move(*writer));
  }
  [[nodiscard]] Result<void> cancel() const override { return client_.cancel(); }
  [[nodiscard]] bool desynchronized() const override { return client_.is_desynchronized(); }

 private:
  core::Client client_;
};

class AsyncStream final : public DriverStream {
 public:
  AsyncStream(std::shared_ptr<asio::io_context> io, core::AsyncQueryStream stream)
      : io_(std::move(io)), stream_(std::move(stream)) {}
  Result<std::optional<core::RowBatch>> next_batch() override {
    return run_on<std::optional<core::RowBatch>>(*io_, [&] { return stream_.next_batch(); });
  }
  [[nodiscard]] const std::optional<std::vector<core::ResultColumn>>& columns() const override {
    return stream_.schema();
  }
  [[nodiscard]] bool finished() const override { return stream_.finished(); }
  [[nodiscard]] std::size_t batch_size() const override { return stream_.batch_size(); }

 private:
  std::shared_ptr<asio::io_context> io_;
  core::AsyncQueryStream stream_;
};

class AsyncCopy final : public DriverCopy {
 public:
  AsyncCopy(std::shared_ptr<asio::io_context> io, core::AsyncCopyInWriter writer)
      : io_(std::move(io)), writer_(std::move(writer)) {}
  void reserve(std::size_t /*bytes*/) override {}
  Result<void> write(std::span<const std::byte> chunk) override {
    return run_on<void>(*io_, [&] { return writer_.send(chunk); });
  }
  Result<void> flush() override {
    return run_on<void>(*io_, [&] { return writer_.flush(); });
  }
  Result<std::uint64_t> finish() override {
    return run_on<std::uint64_t>(*io_, [&] { return writer_.finish(); });
  }
  Result<void> cancel(std::string_view message) override {
    return run_on<void>(*io_, [&] { return writer_.cancel(message); });
  }

 private:
  std::shared_ptr<asio::io_context> io_;
  core::AsyncCopyInWriter writer_;
};

class AsyncSession final : public DriverSession {
 public:
  AsyncSession(std::shared_ptr<asio::io_context> io, core::AsyncClient client)
      : io_(std::move(io)), client_(std::move(client)) {}
  [[nodiscard]] core::BackendKey backend_key() const override { return client_.backend_key(); }
  Result<std::uint64_t> command(std::string_view sql) override {
    auto messages = run_on<core::OwnedMessages>(*io_, [&] { return client_.execute(sql); });
    if (!messages) return std::unexpected(std::move(messages).error());
    auto all = messages->all();
    return core::protocol::backend::rows_affected(all);
  }
  Result<std::unique_ptr<DriverStream>> stream(std::string_view sql,
                                               std::size_t batch_size) override {
    auto stream = run_on<core::AsyncQueryStream>(*io_, [&] {
      return client_.query_stream(sql, batch_size, core::protocol::format::kBinary);
    });
    if (!stream) return std::unexpected(std::move(stream).error());
    return std::make_unique<AsyncStream>(io_, std::move(*stream));
  }
  Result<std::unique_ptr<DriverCopy>> copy_in(std::string_view table,
                                              std::span<const std::string> columns,
                                              std::string_view format) override {
    auto writer = run_on<core::AsyncCopyInWriter>(
        *io_, [&] { return client_.copy_in(table, columns, format); });
    if (!writer) return std::unexpected(std::move(writer).error());
    return std::make_unique<AsyncCopy>(io_, std::move(*writer));
  }
  [[nodiscard]] Result<void> cancel() const override { return client_.cancel(); }
  /// Asked between calls, when no task holds the connection.
  [[nodiscard]] bool desynchronized() const override {
    auto state = client_.try_state();
    EXPECT_TRUE(state) << "the connection is held";
    return state && state->desynchronized;
  }

 private:
  std::shared_ptr<asio::io_context> io_;
  core::AsyncClient client_;
};

}  // namespace detail

inline Result<std::unique_ptr<DriverSession>> connect(DriverKind kind, const core::Config& config) {
  if (kind == DriverKind::Blocking) {
    auto client = core::Client::connect_tcp(config);
    if (!client) return std::unexpected(std::move(client).error());
    return std::make_unique<detail::BlockingSession>(std::move(*client));
  }
  auto io = std::make_shared<asio::io_context>();
  auto client =
      detail::run_on<core::AsyncClient>(*io, [&] { return core::AsyncClient::connect(config); });
  if (!client) return std::unexpected(std::move(client).error());
  return std::make_unique<detail::AsyncSession>(std::move(io), std::move(*client));
}

}  // namespace orvandb::test
