#pragma once

// The gates of the tools that attach and detach databases: `attach_database`
// and `detach_database`, and `copy_query`, which also attaches databases for
// the time of one call and copies a query's rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "answers/json_rows.hpp"
#include "server/server.hpp"

namespace rurezor::server {

template <class Gate>
class GateCallContext;

/// What `attach_database` and `detach_database` do with the workspace
/// engine: attach and detach through the session's attachments, and forget
/// what the engine remembered of a detached database.
class AttachGate {
 public:
  Result<AttachmentView> attach(const attach::AttachRequest& request);
  /// True when an attachment of `alias` was detached; false when none has it.
  Result<bool> detach(std::string_view alias);
  /// Forgets the catalog and the tables seen of a detached database: another
  /// file may come under the same alias.
  void forget(std::string_view alias);

 private:
  template <class Gate>
  friend class GateCallContext;
  static Result<AttachGate> open(const OrvanDbServer& server, engine::Engine* engine) {
    return AttachGate(*server.state()->attachments, *engine);
  }
  AttachGate(Attachments& attachments, engine::Engine& engine)
      : attachments_(attachments), engine_(engine) {}

  Attachments& attachments_;
  engine::Engine& engine_;
};

/// What `copy_query` does with the workspace engine: attach databases for the
/// call and detach them after, probe, create, fill and replace the target
/// table with a query's rows, count them, and record the copy in the table
/// catalog.
class CopyGate {
 public:
  Result<AttachmentView> attach(const attach::AttachRequest& request);
  Result<bool> detach(std::string_view alias);
  /// The catalog of `key` is to be set up again.
  void forget_catalog(std::string_view key);

  /// "scratch": how the primary database is named in SQL.
  [[nodiscard]] const std::string& primary_alias() const;
  Result<engine::Rows> query_json(std::string_view sql);
  Result<std::uint64_t> execute(std::string_view sql);
  /// `table` of `database` (an alias) replaced by the rows of `query`, in one transaction.
  Result<void> replace_table_with_query(std::string_view database, std::string_view table,
                                        std::string_view query);
  /// The copy's row in the primary's table catalog, by the session's client.
  Result<void> record_copy(std::string_view table, const std::optional<std::string>& load_params,
                           std::int64_t row_count);

 private:
  template <class Gate>
  friend class GateCallContext;
  static Result<CopyGate> open(const OrvanDbServer& server, engine::Engine* engine) {
    return CopyGate(server, *engine);
  }
  CopyGate(const OrvanDbServer& server, engine::Engine& engine)
      : server_(server), engine_(engine) {}

  const OrvanDbServer& server_;
  engine::Engine& engine_;
};

}  // namespace rurezor::server
