#pragma once
// The catalog tables of each database, kept as the catalog macros last
// answered them. Reading DuckDB's catalog views walks every table and view of
// every attached database (and the engine's own views), so one catalog query
// cost as much as that walk, once per query and per table asked about. Here
// each macro runs once per catalog generation, on a connection of its own,
// and the table functions `__orvan_kept_<table>(db)` hand out its rows.
//
// A generation ends whenever a session settles after a statement that may
// have changed a catalog (anything but a read, COMMIT and ROLLBACK included),
// before its client hears back; rows taken before the change are never
// handed out afterwards. The rows are what every connection sees outside a
// transaction block: a block sees its own snapshot and its own changes, so it
// reads the macros themselves.

#include <duckdb.h>

#include "engine/handles.hpp"
#include "engine/outcome.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvand::shim {

/// Prefix of the table functions that serve kept catalog rows.
inline constexpr std::string_view kKeptCatalogPrefix = "__orvan_kept_";
/// The table function that serves a kept answer: `__orvan_kept_answer(sql)`
/// answers `sql`, a query of kept catalog rows alone, as it answered it last
/// in this generation.
inline constexpr std::string_view kKeptAnswerFunction = "__orvan_kept_answer";

/// One catalog table's rows for one database, as the macro answered them.
struct KeptRows {
  std::uint64_t generation = 0;
  std::vector<std::string> names;
  std::vector<engine::LogicalTypeOwner> types;
  std::vector<engine::ChunkOwner> chunks;
  std::uint64_t rows = 0;
};

class CatalogSnapshots {
 public:
  /// Opens the connection the macros run on and registers the table
  /// functions on `control`. `db` must outlive the returned object, and the
  /// object every statement that may call the functions.
  static std::expected<std::unique_ptr<CatalogSnapshots>, std::string> install(
      duckdb_database db, duckdb_connection control);
  CatalogSnapshots(const CatalogSnapshots&) = delete;
  CatalogSnapshots& operator=(const CatalogSnapshots&) = delete;
  ~CatalogSnapshots();

  /// Some catalog may have changed: rows kept so far are not handed out again.
  void changed() noexcept { generation_.fetch_add(1, std::memory_order_acq_rel); }
  [[nodiscard]] std::uint64_t generation() const noexcept {
    return generation_.load(std::memory_order_acquire);
  }

  /// The rows of catalog table `table` (pg_tables, pg_class …) of the
  /// database named `internal_db`, of the current generation: kept ones, or
  /// the macro's answer now. The engine's failure when the macro fails.
  std::expected<std::shared_ptr<const KeptRows>, engine::Failed> rows(std::string_view table,
                                                                      std::string_view internal_db);
  /// The answer to `sql`, a query that reads kept catalog rows alone (so the
  /// same for every session), of the current generation: kept, or run now.
  std::expected<std::shared_ptr<const KeptRows>, engine::Failed> answer(std::string_view sql);

  /// What one registered table function serves: whose rows, of which table
  /// (none: kept answers).
  struct Function {
    CatalogSnapshots* owner = nullptr;
    std::string table;
  };

 private:
  CatalogSnapshots(engine::ConnectionOwner reader, engine::ConnectionOwner answerer)
      : reader_(std::move(reader)), answerer_(std::move(answerer)) {}
  // Runs `sql` on `conn` and keeps its rows as of `generation`.
  static std::expected<std::shared_ptr<KeptRows>, engine::Failed> run(duckdb_connection conn,
                                                                      const std::string& sql,
                                                                      std::uint64_t generation);
  // What the kept answers may hold at most: the answers, and rows in all.
  static constexpr std::size_t kMostAnswers = 256;
  static constexpr std::uint64_t kMostAnswerRows = 200000;
  // How long one answer may take (a catalog query takes milliseconds).
  static constexpr std::chrono::milliseconds kAnswerBudget{500};

  std::atomic<std::uint64_t> generation_{1};
  std::mutex mu_;         // guards kept_
  std::mutex reader_mu_;  // one macro at a time on reader_
  engine::ConnectionOwner reader_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const KeptRows>> kept_;
  // Answers run on a connection of their own: they read the kept rows,
  // which may run a macro on reader_.
  std::mutex answers_mu_;   // guards answers_ and answer_rows_
  std::mutex answerer_mu_;  // one answer at a time on answerer_
  engine::ConnectionOwner answerer_;
  std::map<std::string, std::shared_ptr<const KeptRows>, std::less<>> answers_;
  std::uint64_t answer_rows_ = 0;
  std::vector<std::unique_ptr<Function>> functions_;
};

}  // namespace orvand::shim
