#pragma once
// One gRPC query from its ExecuteQuery call to its last result chunk: the
// ExecuteQuery stream, then in the Async and Adaptive modes status requests
// until the engine reports results, then one GetQueryResult call per chunk.
// Results are handed out in batches of parts holding Arrow IPC stream bytes.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvandb/core/client_error.hpp"
#include "orvandb/core/grpc/messages.hpp"
#include "orvandb/core/grpc/service_client.hpp"

namespace orvandb::core::grpc {

enum class ExecutorState : std::uint8_t {
  ReadInitialResults = 0,
  RequestStatus = 1,
  ReadStatus = 2,
  RequestResults = 3,
  ReadResults = 4,
  Finished = 5,
};
std::string_view to_string(ExecutorState state) noexcept;

struct ResultPart {
  SharedBytes data;
  std::uint64_t sequence = 0;
};

struct ResultBatch {
  std::optional<std::uint64_t> rows_affected;
  std::deque<ResultPart> parts;
  std::optional<std::string> query_id;
  std::optional<std::vector<ColumnDescription>> schema;
  bool complete = false;

  /// The oldest part, removed; nothing when none is left.
  std::optional<ResultPart> pop_part();
};

/// Whether a metadata value can travel: printable ASCII only (gRPC refuses
/// anything else, and a refused header must not fail the call).
[[nodiscard]] bool is_valid_metadata_value(std::string_view value) noexcept;
/// The name lower-cased when it is a key gRPC can carry ([0-9a-z_.-], not
/// ending in "-bin"), else nothing.
[[nodiscard]] std::optional<std::string> metadata_key(std::string_view name);
/// Inserts a valid pair, replacing every earlier value under its name; an
/// invalid pair is left out silently.
void insert_metadata(Metadata& metadata, std::string_view name, std::string_view value);

class QueryExecutor {
 public:
  QueryExecutor(std::shared_ptr<OrvanServiceClient> client, Metadata headers, TransferMode mode);
  QueryExecutor(QueryExecutor&&) noexcept;
  QueryExecutor& operator=(QueryExecutor&&) noexcept;
  ~QueryExecutor();

  /// Sends ExecuteQuery and keeps its response stream.
  ClientResult<void> execute(const QueryParam& query);
  /// The next batch, nothing once the query is over, or the first failure
  /// (the state stays where it was).
  ClientResult<std::optional<ResultBatch>> next_batch();

  [[nodiscard]] ExecutorState state() const noexcept;
  [[nodiscard]] std::uint64_t next_chunk() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// The blocking path's view of a query: the data of one part at a time.
class QueryResultStream {
 public:
  explicit QueryResultStream(QueryExecutor executor) : executor_(std::move(executor)) {}

  /// The next part's data, nothing at the end (and ever after).
  ClientResult<std::optional<SharedBytes>> next_chunk();

  [[nodiscard]] const std::optional<std::uint64_t>& rows_affected() const noexcept {
    return rows_affected_;
  }
  [[nodiscard]] const std::optional<std::string>& query_id() const noexcept { return query_id_; }
  [[nodiscard]] const std::optional<std::vector<ColumnDescription>>& schema() const noexcept {
    return schema_;
  }

 private:
  QueryExecutor executor_;
  std::optional<std::uint64_t> rows_affected_;
  std::deque<SharedBytes> chunks_;
  std::optional<std::string> query_id_;
  std::optional<std::vector<ColumnDescription>> schema_;
  bool done_ = false;
};

}  // namespace orvandb::core::grpc
