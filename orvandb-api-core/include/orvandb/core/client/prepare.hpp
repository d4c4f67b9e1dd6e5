#pragma once
// Statements prepared on the server, and the row stream of one execution.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvandb/core/client/client.hpp"

namespace orvandb::core {

/// A named statement on the server; closed there when its owner drops it
/// (nothing is sent when the connection has gone first).
class PreparedStatement {
 public:
  PreparedStatement(std::string name, std::string query, std::vector<std::uint32_t> parameter_types,
                    std::shared_ptr<const std::vector<ResultColumn>> columns,
                    std::weak_ptr<detail::ConnectionSlot> connection);
  PreparedStatement(PreparedStatement&&) noexcept = default;
  PreparedStatement& operator=(PreparedStatement&&) noexcept;
  ~PreparedStatement();

  /// Close of the statement and Sync; waits for the connection lock.
  static ClientResult<void> close(const std::shared_ptr<detail::ConnectionSlot>& connection,
                                  std::string_view name);

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::string& query() const noexcept { return query_; }
  [[nodiscard]] const std::vector<std::uint32_t>& parameter_types() const noexcept {
    return parameter_types_;
  }
  [[nodiscard]] const std::shared_ptr<const std::vector<ResultColumn>>& columns() const noexcept {
    return columns_;
  }

 private:
  void drop() noexcept;

  std::string name_;
  std::string query_;
  std::vector<std::uint32_t> parameter_types_;
  std::shared_ptr<const std::vector<ResultColumn>> columns_;
  std::weak_ptr<detail::ConnectionSlot> connection_;
};

/// The rows of one execution of a prepared statement: a `QueryStream` whose
/// columns are the statement's, known before the first row.
class PreparedQueryStream {
 public:
  PreparedQueryStream(detail::ConnectionGuard guard,
                      std::shared_ptr<const QueryCanceller> canceller,
                      std::shared_ptr<const std::vector<ResultColumn>> columns,
                      std::size_t batch_size)
      : rows_(std::move(guard), std::move(canceller), batch_size), columns_(std::move(columns)) {}

  ClientResult<std::optional<RowBatch>> next_batch() { return rows_.next_batch(); }
  [[nodiscard]] const std::shared_ptr<const std::vector<ResultColumn>>& columns() const noexcept {
    return columns_;
  }
  [[nodiscard]] bool finished() const noexcept { return rows_.finished(); }

 private:
  QueryStream rows_;
  std::shared_ptr<const std::vector<ResultColumn>> columns_;
};

}  // namespace orvandb::core
