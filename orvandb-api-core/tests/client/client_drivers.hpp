/*
 * Lets a test hold a session, a row stream or a COPY writer through virtual interfaces without
 * knowing which client is behind it. connect() picks a driver by kind and wraps the opened client
 * in a SessionOf, whose stream() and copy_in() wrap what the client returns in StreamOf and
 * CopyOf. Connecting, commands, batches and COPY steps go through the driver's call(), which hands
 * back a plain ClientResult for either client. With the asynchronous driver, a session and the
 * streams and writers made from it share one io_context, kept until the last of them is gone.
 */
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
  // Returns a reference into this object, so the PerDriver must outlive its use. With {1, 2},
  // Blocking gives 1 and Async gives 2.
  [[nodiscard]] const T& of(DriverKind kind) const {
    return kind == DriverKind::Blocking ? blocking : async;
  }
};

template <class T>
using Result = core::ClientResult<T>;

class DriverStream {
 public:
  virtual ~DriverStream() = default;
  // Two levels to check: a failed Result is an error, while an empty optional is a call that
  // succeeded without a batch.
  virtual Result<std::optional<core::RowBatch>> next_batch() = 0;
  [[nodiscard]] virtual const std::optional<std::vector<core::ResultColumn>>& columns() const = 0;
  [[nodiscard]] virtual bool finished() const = 0;
  [[nodiscard]] virtual std::size_t batch_size() const = 0;
};

// Write any number of chunks, then end with one finish() or cancel(): both use up the client's
// writer, so no call may follow.
class DriverCopy {
 public:
  virtual ~DriverCopy() = default;
  virtual Result<void> write(std::span<const std::byte> chunk) = 0;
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

// What the two drivers really differ in: how a call completes (the blocking
// one's at once, the asynchronous one's run on its io_context until done),
// the types its calls produce, and a few names.
struct BlockingDriver {
  using Client = core::Client;
  using Stream = core::QueryStream;
  using Writer = core::CopyInWriter;
  using Reply = std::uint64_t;  // the row count, read by the client

  // T appears only in the return type and cannot be deduced, so each caller has to name it.
  template <class T, class Make>
  Result<T> call(Make&& make) const {
    return make();
  }
  static Result<std::uint64_t> command(Client& c, std::string_view sql) {
    return c.simple_query(sql);
  }
  // The count is already there; this exists so that SessionOf::command can treat both replies
  // alike.
  static Result<std::uint64_t> rows(Result<Reply> count) { return count; }
  static const auto& columns(const Stream& s) { return s.columns(); }
  static auto write(Writer& w, std::span<const std::byte> chunk) { return w.write(chunk); }
  static bool desynchronized(const Client& c) { return c.is_desynchronized(); }
};

struct AsyncDriver {
  using Client = core::AsyncClient;
  using Stream = core::AsyncQueryStream;
  using Writer = core::AsyncCopyInWriter;
  using Reply = core::OwnedMessages;  // the row count is the caller's to read

  // Shared because the driver is copied into each stream and writer: these keep the context alive
  // even when the session is destroyed first.
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  template <class T, class Make>
  Result<T> call(Make&& make) const {
    // Optional, so that "no result yet" cannot be mistaken for a default-built, successful Result.
    std::optional<Result<T>> out;
    // The coroutine uses make and out by reference from this frame, so it must have ended before
    // call() returns.
    run_async(*io, [&]() -> asio::awaitable<void> { out.emplace(co_await make()); });
    // Still empty if the coroutine ended without storing a result; that becomes an Internal error
    // instead of a read from an empty optional.
    if (!out) {
      return std::unexpected(
          core::ClientError::make(core::ClientErrorKind::Internal, "the call did not complete"));
    }
    return std::move(*out);
  }
  // Gives something to await, not a result. The text is passed as a view and must stay valid until
  // call() has awaited it.
  static auto command(Client& c, std::string_view sql) { return c.execute(sql); }
  // Reduces the reply messages to the count the blocking client reads by itself. A failed reply
  // keeps its error, rewrapped for the other value type.
  static Result<std::uint64_t> rows(Result<Reply> messages) {
    if (!messages) return std::unexpected(std::move(messages).error());
    auto all = messages->all();
    return core::protocol::backend::rows_affected(all);
  }
  static const auto& columns(const Stream& s) { return s.schema(); }
  static auto write(Writer& w, std::span<const std::byte> chunk) { return w.send(chunk); }
  /// Asked between calls, when no task holds the connection.
  static bool desynchronized(const Client& c) {
    auto state = c.try_state();
    // EXPECT records the failure but does not leave the function, so a held connection fails the
    // test and is still answered with false.
    EXPECT_TRUE(state) << "the connection is held";
    return state && state->desynchronized;
  }
};

template <class Driver>
class StreamOf final : public DriverStream {
 public:
  StreamOf(Driver driver, typename Driver::Stream stream)
      : driver_(std::move(driver)), stream_(std::move(stream)) {}
  Result<std::optional<core::RowBatch>> next_batch() override {
    // The template keyword is needed because driver_ has a dependent type; without it the < would
    // parse as less-than.
    return driver_.template call<std::optional<core::RowBatch>>(
        [&] { return stream_.next_batch(); });
  }
  [[nodiscard]] const std::optional<std::vector<core::ResultColumn>>& columns() const override {
    return Driver::columns(stream_);
  }
  [[nodiscard]] bool finished() const override { return stream_.finished(); }
  [[nodiscard]] std::size_t batch_size() const override { return stream_.batch_size(); }

 private:
  // Declared before stream_ and so destroyed after it: the stream's destructor still finds its
  // io_context alive. CopyOf and SessionOf keep the same order.
  Driver driver_;
  typename Driver::Stream stream_;
};

template <class Driver>
class CopyOf final : public DriverCopy {
 public:
  CopyOf(Driver driver, typename Driver::Writer writer)
      : driver_(std::move(driver)), writer_(std::move(writer)) {}
  Result<void> write(std::span<const std::byte> chunk) override {
    return driver_.template call<void>([&] { return Driver::write(*writer_, chunk); });
  }
  Result<std::uint64_t> finish() override {
    // finish() is called on an rvalue and consumes the writer. writer_ is not reset afterwards, so
    // the caller has to treat this as the last call; the same goes for cancel().
    return driver_.template call<std::uint64_t>([&] { return std::move(*writer_).finish(); });
  }
  Result<void> cancel(std::string_view message) override {
    return driver_.template call<void>([&] { return std::move(*writer_).cancel(message); });
  }

 private:
  Driver driver_;
  std::optional<typename Driver::Writer> writer_;
};

template <class Driver>
class SessionOf final : public DriverSession {
 public:
  SessionOf(Driver driver, typename Driver::Client client)
      : driver_(std::move(driver)), client_(std::move(client)) {}
  [[nodiscard]] core::BackendKey backend_key() const override { return client_.backend_key(); }
  Result<std::uint64_t> command(std::string_view sql) override {
    // call() yields the driver's own Reply, a count or the owned messages, and rows() turns either
    // into a count.
    return Driver::rows(driver_.template call<typename Driver::Reply>(
        [&] { return Driver::command(client_, sql); }));
  }
  Result<std::unique_ptr<DriverStream>> stream(std::string_view sql,
                                               std::size_t batch_size) override {
    auto stream = driver_.template call<typename Driver::Stream>(
        [&] { return client_.query_stream(sql, batch_size, core::protocol::format::kBinary); });
    if (!stream) return std::unexpected(std::move(stream).error());
    // The driver is copied, not moved, since the session needs it for its next call.
    return std::make_unique<StreamOf<Driver>>(driver_, std::move(*stream));
  }
  Result<std::unique_ptr<DriverCopy>> copy_in(std::string_view table,
                                              std::span<const std::string> columns,
                                              std::string_view format) override {
    auto writer = driver_.template call<typename Driver::Writer>(
        [&] { return client_.copy_in(table, columns, format); });
    if (!writer) return std::unexpected(std::move(writer).error());
    return std::make_unique<CopyOf<Driver>>(driver_, std::move(*writer));
  }
  // Goes to the client directly and not through call(): the io_context may be busy on another
  // thread running the very call that is to be cancelled.
  [[nodiscard]] Result<void> cancel() const override { return client_.cancel(); }
  [[nodiscard]] bool desynchronized() const override { return Driver::desynchronized(client_); }

 private:
  Driver driver_;
  typename Driver::Client client_;
};

}  // namespace detail

inline Result<std::unique_ptr<DriverSession>> connect(DriverKind kind, const core::Config& config) {
  // The type of the driver argument selects the whole set of client, stream and writer types. make
  // returns a result for the blocking driver and an awaitable for the asynchronous one; call()
  // hides the difference.
  auto open = [&](auto driver, auto make) -> Result<std::unique_ptr<DriverSession>> {
    using Driver = decltype(driver);
    auto client = driver.template call<typename Driver::Client>(make);
    if (!client) return std::unexpected(std::move(client).error());
    // Moved only after the connect ran on it, so the client's later calls run on the same
    // io_context that opened it.
    return std::make_unique<detail::SessionOf<Driver>>(std::move(driver), std::move(*client));
  };
  if (kind == DriverKind::Blocking) {
    return open(detail::BlockingDriver{}, [&] { return core::Client::connect_tcp(config); });
  }
  return open(detail::AsyncDriver{}, [&] { return core::AsyncClient::connect(config); });
}

}  // namespace orvandb::test
