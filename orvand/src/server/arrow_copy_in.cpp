#include "server/arrow_copy_in.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <orvandb/core/protocol/codes.hpp>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "engine/handles.hpp"
#include "engine/json_text.hpp"
#include "platform/arrow/batch_join.hpp"
#include "platform/arrow/c_data.hpp"
#include "server/arrow_body_pool.hpp"
#include "server/arrow_column_checks.hpp"
#include "server/arrow_copy_scan.hpp"
#include "sql/names.hpp"
#include "sql/quote.hpp"

namespace orvand::server {
namespace {

namespace state = orvandb::core::protocol::sqlstate;
namespace pa = platform::arrow;
using copy_in::accepts;
using copy_in::failure;
using copy_in::has_nulls;
using copy_in::nested;
using copy_in::widen;
using copy_in::widened_field;

constexpr std::int64_t kSliceRows = 2048;
// What the scan takes at a time: one of DuckDB's row groups, the unit its
// threads share out and its ordered insert writes, so a big client batch
// still spreads over every thread.
constexpr std::int64_t kScanSliceRows = 122'880;
// The widest table the scan serves. Setting it up costs the engine time that
// grows with the square of the columns (the view over the stream and the
// INSERT resolve each column among all of them): about 2.5 s at 25,000
// columns, next to a few milliseconds at this width. Wider tables take the
// appender, whose cost grows with the width alone.
constexpr std::size_t kScanMaxColumns = 2048;

// Takes an error data object of DuckDB's and destroys it.
std::optional<CopyFailure> engine_failure(duckdb_error_data raw) {
  const engine::ErrorDataOwner e(raw);
  if (!e || !duckdb_error_data_has_error(e.get())) return std::nullopt;
  return CopyFailure{{}, duckdb_error_data_message(e.get()), duckdb_error_data_error_type(e.get())};
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace
namespace {

struct TableColumn {
  std::string name;
};

// The names of the table's `count` columns in table order. The engine's
// table description holds them as the catalog does, at a cost linear in the
// width; its table_info would also work out every column's constraints
// against all of the table's, which for a wide table of NOT NULL columns
// took longer than the whole load.
std::expected<std::vector<TableColumn>, CopyFailure> table_column_names(
    duckdb_connection conn, const engine::CopyIn& target, idx_t count) {
  duckdb_table_description description = nullptr;
  const bool found =
      duckdb_table_description_create_ext(conn, target.catalog.c_str(), target.schema.c_str(),
                                          target.table.c_str(), &description) == DuckDBSuccess;
  std::expected<std::vector<TableColumn>, CopyFailure> out;
  if (!found) {
    const char* e = duckdb_table_description_error(description);
    out = std::unexpected(
        CopyFailure{{}, e ? e : "cannot read the table's columns", DUCKDB_ERROR_INTERNAL});
  } else {
    out.emplace();
    out->reserve(count);
    for (idx_t i = 0; i < count; ++i) {
      char* name = duckdb_table_description_get_column_name(description, i);
      out->push_back({name ? name : ""});
      duckdb_free(name);
    }
  }
  duckdb_table_description_destroy(&description);
  return out;
}

}  // namespace

std::expected<void, CopyFailure> ArrowCopyIn::read_not_null() {
  if (not_null_read_) return {};
  // The table alone, not the engine's whole catalog: a scan of every
  // database would join the copy's transaction to databases that other
  // sessions attach and detach meanwhile, and keep their files held.
  engine::PreparedOwner stmt;
  const std::string sql = "SELECT NOT \"notnull\" FROM pragma_table_info(" +
                          sql::quote_literal(sql::quote_identifier(target_.catalog) + "." +
                                             sql::quote_identifier(target_.schema) + "." +
                                             sql::quote_identifier(target_.table)) +
                          ") ORDER BY cid";
  if (duckdb_prepare(conn_, sql.c_str(), stmt.out()) != DuckDBSuccess) {
    const char* e = duckdb_prepare_error(stmt.get());
    return std::unexpected(
        CopyFailure{{}, e ? e : "cannot read the table's columns", DUCKDB_ERROR_INTERNAL});
  }
  engine::ResultOwner result;
  if (duckdb_execute_prepared(stmt.get(), result.out()) != DuckDBSuccess) {
    return std::unexpected(
        CopyFailure{{}, duckdb_result_error(result.get()), duckdb_result_error_type(result.get())});
  }
  const idx_t n = duckdb_row_count(result.get());
  for (Column& c : columns_) {
    if (c.position < n) c.not_null = !duckdb_value_boolean(result.get(), 0, c.position);
  }
  not_null_read_ = true;
  return {};
}

ArrowCopyIn::ArrowCopyIn(duckdb_connection conn, const engine::CopyIn& target)
    : conn_(conn),
      relation_(target.table),
      target_(target),
      settled_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  decoder_.set_body_blocks(
      [pool = std::make_shared<BodyPool>()](std::size_t size) { return pool->take(size); });
}

std::expected<std::unique_ptr<ArrowCopyIn>, CopyFailure> ArrowCopyIn::open(
    duckdb_connection conn, const engine::CopyIn& target) {
  std::unique_ptr<ArrowCopyIn> copy(new ArrowCopyIn(conn, target));
  if (duckdb_appender_create_ext(conn, target.catalog.c_str(), target.schema.c_str(),
                                 target.table.c_str(), copy->appender_.out()) != DuckDBSuccess) {
    return std::unexpected(failure(state::kUndefinedTable,
                                   fmt::format("relation \"{}\" does not exist", target.table)));
  }
  // Names and order of the table's columns from its description, on this
  // connection so that a table created in the open block is seen; their
  // NOT NULL flags only once a batch carries a null (`read_not_null`).
  std::vector<TableColumn> table;
  if (auto names =
          table_column_names(conn, target, duckdb_appender_column_count(copy->appender_.get()));
      names) {
    table = std::move(*names);
  } else {
    return std::unexpected(std::move(names.error()));
  }
  std::vector<std::size_t> chosen;
  if (target.columns.empty()) {
    for (std::size_t i = 0; i < table.size(); ++i) chosen.push_back(i);
  } else {
    // Looked up by name once each: a table may have thousands of columns.
    std::unordered_map<std::string, std::size_t> by_name;
    by_name.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) by_name.emplace(lower(table[i].name), i);
    std::vector<bool> taken(table.size(), false);
    for (const auto& want : target.columns) {
      const auto it = by_name.find(lower(want));
      if (it == by_name.end()) {
        return std::unexpected(failure(
            state::kUndefinedColumn,
            fmt::format("column \"{}\" of relation \"{}\" does not exist", want, target.table)));
      }
      const std::size_t index = it->second;
      if (taken[index]) {
        return std::unexpected(failure(
            state::kDuplicateColumn, fmt::format("column \"{}\" specified more than once", want)));
      }
      taken[index] = true;
      chosen.push_back(index);
    }
  }
  // The appender takes every column in table order unless told otherwise,
  // and naming a column makes it set up its row buffer again for all named
  // so far: a list that is the whole table in order is left unnamed.
  bool whole_table = chosen.size() == table.size();
  for (std::size_t k = 0; whole_table && k < chosen.size(); ++k) whole_table = chosen[k] == k;
  if (!whole_table) {
    for (std::size_t index : chosen) {
      if (duckdb_appender_add_column(copy->appender_.get(), table[index].name.c_str()) !=
          DuckDBSuccess) {
        return std::unexpected(
            engine_failure(duckdb_appender_error_data(copy->appender_.get()))
                .value_or(failure(state::kUndefinedColumn, "column does not exist")));
      }
    }
  }
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    Column c;
    c.name = table[chosen[k]].name;
    c.position = chosen[k];
    const engine::LogicalTypeOwner t(
        duckdb_appender_column_type(copy->appender_.get(), static_cast<idx_t>(k)));
    c.type = duckdb_get_type_id(t.get());
    if (c.type == DUCKDB_TYPE_DECIMAL) {
      c.width = duckdb_decimal_width(t.get());
      c.scale = duckdb_decimal_scale(t.get());
    }
    copy->columns_.push_back(std::move(c));
  }
  return copy;
}

ArrowCopyIn::~ArrowCopyIn() {
  end_decoding(true);
  scan_.reset();
  converted_.reset();
  // Destroying without closing drops whatever the appender still buffers;
  // rows it already flushed belong to the caller's transaction, which rolls
  // them back.
  appender_.reset();
}

pa::ArrowResult<void> ArrowCopyIn::on_schema(const std::shared_ptr<const pa::Schema>& schema) {
  const auto& fields = schema->fields;
  if (fields.size() != columns_.size()) {
    failure_ =
        failure(state::kDatatypeMismatch,
                fmt::format("COPY to \"{}\" has {} columns but the Arrow stream has {} fields",
                            relation_, columns_.size(), fields.size()));
    return pa::arrow_fail("schema mismatch");
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Column& c = columns_[i];
    if (!accepts(fields[i], c.type, c.width, c.scale)) {
      failure_ = failure(state::kDatatypeMismatch,
                         fmt::format("column \"{}\" is of type {} but Arrow field \"{}\" is {}",
                                     c.name, column_type_name(c.type, c.width, c.scale),
                                     fields[i].name, pa::field_type_display(fields[i])));
      return pa::arrow_fail("schema mismatch");
    }
  }
  // DuckDB reads the columns by position; the target's names keep its
  // conversion free of empty or repeated field names.
  pa::Schema named = *schema;
  for (std::size_t i = 0; i < named.fields.size(); ++i) {
    named.fields[i] = widened_field(named.fields[i]);
    named.fields[i].name = columns_[i].name;
  }
  widened_ = std::make_shared<const pa::Schema>(named);
  // Nested values reach a text column as JSON, which the scan's INSERT
  // writes: a table that has them takes the scan whatever its width.
  const bool has_nested = std::ranges::any_of(fields, [](const pa::Field& f) { return nested(f); });
  const bool narrow = columns_.size() <= kScanMaxColumns || has_nested;
  if (narrow) {
    // The INSERT owns the connection from its start: the flags are read
    // before it (cheap at this width).
    if (auto read = read_not_null(); !read) {
      failure_ = std::move(read.error());
      return pa::arrow_fail("columns");
    }
  }
  auto scan = std::make_unique<Scan>(conn_, widened_);
  if (narrow && scan->open(target_.catalog)) {
    // The appender is not used on this road; nothing was appended to it.
    appender_.reset();
    std::string names;
    std::string values = has_nested ? std::string() : std::string("*");
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Column& c = columns_[i];
      if (!names.empty()) names += ", ";
      names += sql::quote_identifier(c.name);
      if (!has_nested) continue;
      if (i > 0) values += ", ";
      values += nested(fields[i]) ? engine::json_text_of(sql::quote_identifier(c.name))
                                  : sql::quote_identifier(c.name);
    }
    scan->start(fmt::format(
        "INSERT INTO {}.{}.{} ({}) SELECT {} FROM {}", sql::quote_identifier(target_.catalog),
        sql::quote_identifier(target_.schema), sql::quote_identifier(target_.table), names, values,
        sql::quote_identifier(scan->view())));
    scan_ = std::move(scan);
    join_ = pa::joinable(*widened_);
    std::lock_guard lock(pieces_mutex_);
    running_scan_ = scan_.get();
    if (abandoned_) running_scan_->abort();
    return {};
  }
  ArrowSchema exported{};
  if (auto ok = pa::export_schema(named, &exported); !ok) {
    failure_ = failure(state::kBadCopyFileFormat, ok.error().message);
    return pa::arrow_fail("export");
  }
  auto e = engine_failure(duckdb_schema_from_arrow(conn_, &exported, converted_.out()));
  if (exported.release) exported.release(&exported);
  if (e) {
    failure_ = std::move(*e);
    return pa::arrow_fail("schema conversion");
  }
  return {};
}

pa::ArrowResult<void> ArrowCopyIn::on_batch(pa::RecordBatch batch) {
  if (auto ok = append(batch); !ok) {
    failure_ = std::move(ok.error());
    return pa::arrow_fail("append");
  }
  return {};
}

std::expected<pa::RecordBatch, CopyFailure> ArrowCopyIn::checked(
    const pa::RecordBatch& batch) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].not_null &&
        has_nulls(batch.schema->fields[i], *batch.columns[i], batch.length)) {
      return std::unexpected(failure(
          state::kNotNullViolation,
          fmt::format("null value in column \"{}\" of relation \"{}\" violates not-null constraint",
                      columns_[i].name, relation_)));
    }
  }
  pa::RecordBatch ready;
  ready.schema = widened_;
  ready.length = batch.length;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    auto column = widen(batch.schema->fields[i], batch.columns[i], columns_[i].name);
    if (!column) return std::unexpected(std::move(column.error()));
    ready.columns.push_back(std::move(*column));
  }
  return ready;
}

std::expected<void, CopyFailure> ArrowCopyIn::to_scan(const pa::RecordBatch& ready) {
  std::size_t bytes = 0;
  for (const auto& column : ready.columns) bytes += pa::buffer_bytes(*column);
  for (std::int64_t start = 0; start < ready.length; start += kScanSliceRows) {
    const std::int64_t count = std::min(kScanSliceRows, ready.length - start);
    ArrowArray array{};
    if (auto ok = pa::export_batch_slice(ready, start, count, &array); !ok) {
      return std::unexpected(failure(state::kBadCopyFileFormat, ok.error().message));
    }
    const auto share =
        static_cast<std::size_t>(static_cast<double>(bytes) * static_cast<double>(count) /
                                 static_cast<double>(std::max<std::int64_t>(ready.length, 1)));
    if (auto ok = scan_->push(array, share); !ok) return ok;
  }
  return {};
}

std::expected<void, CopyFailure> ArrowCopyIn::flush_pending() {
  std::vector<pa::RecordBatch> parts = std::move(pending_);
  pending_.clear();
  pending_rows_ = 0;
  if (parts.empty()) return {};
  if (parts.size() > 1) {
    if (auto joined = pa::join_batches(widened_, parts)) return to_scan(*joined);
  }
  for (const auto& part : parts) {
    if (auto ok = to_scan(part); !ok) return ok;
  }
  return {};
}

std::expected<void, CopyFailure> ArrowCopyIn::append(const pa::RecordBatch& batch) {
  if (!not_null_read_) {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (!has_nulls(batch.schema->fields[i], *batch.columns[i], batch.length)) continue;
      if (auto read = read_not_null(); !read) return read;
      break;
    }
  }
  auto checked_batch = checked(batch);
  if (!checked_batch) return std::unexpected(std::move(checked_batch.error()));
  const pa::RecordBatch& ready = *checked_batch;
  if (scan_) {
    rows_ += static_cast<std::uint64_t>(batch.length);
    if (!join_) return to_scan(ready);
    // Small batches are joined up to a slice: the engine's ordered insert
    // otherwise stores each as a row group of its own and merges them.
    pending_rows_ += ready.length;
    pending_.push_back(std::move(*checked_batch));
    if (pending_rows_ < kScanSliceRows) return {};
    return flush_pending();
  }
  for (std::int64_t start = 0; start < batch.length; start += kSliceRows) {
    const std::int64_t count = std::min(kSliceRows, batch.length - start);
    ArrowArray array{};
    if (auto ok = pa::export_batch_slice(ready, start, count, &array); !ok) {
      return std::unexpected(failure(state::kBadCopyFileFormat, ok.error().message));
    }
    duckdb_data_chunk raw = nullptr;
    auto e = engine_failure(duckdb_data_chunk_from_arrow(conn_, &array, converted_.get(), &raw));
    if (array.release) array.release(&array);
    engine::ChunkOwner chunk{raw};
    if (e) return std::unexpected(std::move(*e));
    if (duckdb_append_data_chunk(appender_.get(), chunk.get()) != DuckDBSuccess) {
      return std::unexpected(
          engine_failure(duckdb_appender_error_data(appender_.get()))
              .value_or(CopyFailure{{}, "appending rows failed", DUCKDB_ERROR_INTERNAL}));
    }
  }
  rows_ += static_cast<std::uint64_t>(batch.length);
  return {};
}

std::expected<std::uint64_t, CopyFailure> ArrowCopyIn::finish() {
  if (auto ok = settle(); !ok) return std::unexpected(std::move(ok.error()));
  end_decoding(false);
  if (auto ok = decoder_.finish(); !ok) {
    return std::unexpected(
        failure(state::kBadCopyFileFormat, "invalid Arrow IPC stream: " + ok.error().message));
  }
  if (scan_) {
    if (auto ok = flush_pending(); !ok) return std::unexpected(std::move(ok.error()));
    auto done = scan_->finish();
    scan_.reset();
    if (!done) return std::unexpected(std::move(done.error()));
    return rows_;
  }
  if (!appender_.get()) return rows_;
  if (duckdb_appender_close(appender_.get()) != DuckDBSuccess) {
    return std::unexpected(
        engine_failure(duckdb_appender_error_data(appender_.get()))
            .value_or(CopyFailure{{}, "appending rows failed", DUCKDB_ERROR_INTERNAL}));
  }
  return rows_;
}

}  // namespace orvand::server
