// Merge mode, the upsert of a load: the incoming data goes into a temporary
// table by the format's own replace load, then replaces the target rows with
// the same key values. The schema change, the delete and the insert commit
// or roll back together.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "ingest/request.hpp"

namespace rurezor::ingest {

/// One per process; each merge that passes its key checks takes one number.
extern std::atomic<std::uint64_t> MERGE_TEMP_SEQ;

using ReplaceLoad = std::function<Expected<IngestResult>(const LoadRequest&)>;

[[nodiscard]] Expected<IngestResult> merge_via_temp_table(engine::Engine& engine,
                                                          const LoadRequest& request,
                                                          const ReplaceLoad& replace_load);

/// "__orvandb_merge_{name}_{pid}_{nanos}_{seq}", every character of the
/// table name outside [A-Za-z0-9] written as one "_", the name cut short
/// where the whole would pass the engine's 63-byte limit.
[[nodiscard]] std::string merge_temp_table_name(std::string_view table, std::uint64_t pid,
                                                unsigned __int128 nanos, std::uint64_t seq);

/// Identical texts, texts the type parser does not know, or equal parsed
/// types (NUMERIC with equal precision and scale).
[[nodiscard]] bool sql_types_equal(std::string_view a, std::string_view b);

/// Drops the temporary table at the end of its life unless disarmed. Never
/// throws, never speaks on a connection that lost track of the server; a
/// failed drop is only logged.
class MergeTempTableGuard {
 public:
  MergeTempTableGuard(engine::Engine& engine, std::string tmp, std::optional<std::string> database)
      : engine_(engine), tmp_(std::move(tmp)), database_(std::move(database)) {}
  MergeTempTableGuard(const MergeTempTableGuard&) = delete;
  MergeTempTableGuard& operator=(const MergeTempTableGuard&) = delete;
  ~MergeTempTableGuard();

  void disarm() noexcept { armed_ = false; }

 private:
  engine::Engine& engine_;
  std::string tmp_;
  std::optional<std::string> database_;
  bool armed_ = true;
  int uncaught_at_start_ = std::uncaught_exceptions();
};

}  // namespace rurezor::ingest
