#pragma once
// The reply of one extended query read as row batches, without I/O. The
// blocking and the asynchronous stream feed it the backend messages they
// read and act on what it yields; it is also the one place that decides
// what a stream dropped before its end does to its connection, for either
// kind of stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "orvandb/core/client/error.hpp"
#include "orvandb/core/client/result.hpp"
#include "orvandb/core/protocol/message/backend.hpp"

namespace orvandb::core {

/// Messages read looking for ReadyForQuery (after a server error, or for a
/// dropped blocking stream) before the connection is given up as
/// desynchronized.
inline constexpr std::size_t kDrainBudget = 1024;

/// What a stream dropped before the end of its reply does.
enum class DropPolicy : std::uint8_t {
  /// A blocking stream may wait in its destructor: it sends a cancel request
  /// and reads on towards ReadyForQuery for at most `kDrainBudget` messages;
  /// only when that does not reach it is the connection desynchronized. An
  /// owner that expects many rows in flight (a result set: the engine streams
  /// ahead of it) may first let it read past a number of rows after a cancel
  /// request of their own, and then do the above with what is left.
  CancelAndDrain,
  /// An asynchronous stream's destructor cannot wait for the engine: it sends
  /// a cancel request and marks the connection desynchronized, reading
  /// nothing; the connection's owner discards it.
  CancelAndDiscard,
};

class QueryExchange {
 public:
  /// A query takes its columns from the reply's RowDescription; an execution
  /// of a prepared statement has them from the statement already.
  enum class Columns : std::uint8_t { FromReply, Known };

  /// More messages are needed.
  struct More {};
  /// A full batch; the reply goes on.
  struct Batch {
    RowBatch rows;
  };
  /// ReadyForQuery ended the reply: the rows since the last batch, if any.
  struct Done {
    std::optional<RowBatch> rows;
  };
  /// ErrorResponse ended the reply. The driver reads on to ReadyForQuery
  /// (bounded, as after every server error) before it hands the error out.
  struct Failed {
    ClientError error;
  };
  using Step = std::variant<More, Batch, Done, Failed>;

  /// What the driver does with its connection when the stream is dropped.
  struct Drop {
    bool cancel = false;    // send a cancel request
    std::size_t drain = 0;  // messages to read looking for ReadyForQuery
    bool discard = false;   // mark the connection desynchronized unread
  };

  QueryExchange(std::size_t batch_size, DropPolicy policy, Columns columns = Columns::FromReply);

  /// One message of the reply.
  Step on_message(const protocol::backend::BackendMessage& message);
  /// Reading the reply failed: the partial batch is given up; the exchange
  /// is not over (the failure is returned, the stream stays open).
  void on_read_failure() noexcept;

  /// The rows an unfinished stream reads past before its drop, of the
  /// `allowed` its owner grants: none when the reply had ended or the stream
  /// cannot wait.
  [[nodiscard]] std::size_t rows_to_skip(std::size_t allowed) const noexcept;
  /// Ends an unfinished exchange and answers what to do with its
  /// connection; nothing when the reply had ended.
  std::optional<Drop> drop() noexcept;
  /// Logs what a drop left behind, once the driver ran it.
  void log_drop(bool desynchronized) const;

  [[nodiscard]] bool finished() const noexcept { return finished_; }
  [[nodiscard]] std::size_t batch_size() const noexcept { return batch_size_; }
  [[nodiscard]] DropPolicy policy() const noexcept { return policy_; }
  /// The columns of the first RowDescription; absent before it, for a
  /// statement without rows, and when the columns are known beforehand.
  [[nodiscard]] const std::optional<std::vector<ResultColumn>>& columns() const noexcept {
    return columns_;
  }

 private:
  // Starts filling a batch, reusing the last one's storage when nobody kept
  // it, so a long result cycles through one buffer.
  void begin_batch();
  void clear_batch() noexcept;

  std::size_t batch_size_;
  DropPolicy policy_;
  Columns columns_kind_;
  bool finished_ = false;
  std::optional<std::vector<ResultColumn>> columns_;
  std::shared_ptr<RowBatch::Storage> storage_;  // the batch being filled
  std::shared_ptr<RowBatch::Storage> last_;     // the storage handed out last
};

}  // namespace orvandb::core
