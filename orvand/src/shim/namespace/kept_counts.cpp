/*
 * Remembers row counts for one generation and turns a set of them into a query that the engine
 * answers without touching the tables. The query builder packs labels and counts into one string
 * argument; at bind the table function parses that string back into two arrays, and the scan
 * copies them out a vector at a time. The packed format is shared by the builder and the parser,
 * so the two must change together.
 */
#include "shim/namespace/kept_counts.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "engine/handles.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {

// A count is never negative, so -1 can stand for both a stale generation and an unknown key.
std::int64_t KeptCounts::find(std::uint64_t generation, const std::string& key) const {
  if (generation != generation_) return -1;
  const auto it = counts_.find(key);
  return it == counts_.end() ? -1 : it->second;
}

void KeptCounts::keep(std::uint64_t generation, const std::string& key, std::int64_t count) {
  // A full map is emptied rather than trimmed, which keeps it at 4096 entries or fewer; the count
  // being kept is then the first of the new set.
  if (generation != generation_ || counts_.size() >= kMostKept) {
    counts_.clear();
    generation_ = generation;
  }
  counts_[key] = count;
}

namespace {

constexpr std::string_view kFunction = "__orvan_kept_counts";

// The table function's rows, read from its first argument.
struct KeptRowsData {
  // Parallel arrays: entry i of both makes up row i.
  std::vector<std::int32_t> labels;
  std::vector<std::int64_t> counts;
};

struct KeptRowsScan {
  std::size_t next = 0;
};

std::string text_of(duckdb_value value) {
  char* s = duckdb_get_varchar(value);
  // A std::string cannot be built from a null pointer, so null becomes empty text. The copy is
  // made before the engine's buffer is freed.
  std::string out = s ? s : "";
  duckdb_free(s);
  return out;
}

std::string argument(duckdb_bind_info info, idx_t i) {
  return text_of(engine::ValueOwner(duckdb_bind_get_parameter(info, i)).get());
}

// Reads "3:10,7:0" as labels {3, 7} and counts {10, 0}. Empty text gives no rows, and a row
// without a colon gives nullopt, which fails the bind.
std::optional<KeptRowsData> read_rows(std::string_view text) {
  KeptRowsData out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view row = text.substr(0, comma);
    const std::size_t colon = row.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::int32_t label = 0;
    std::int64_t count = 0;
    const std::string_view l = row.substr(0, colon);
    const std::string_view c = row.substr(colon + 1);
    if (std::from_chars(l.data(), l.data() + l.size(), label).ptr != l.data() + l.size() ||
        std::from_chars(c.data(), c.data() + c.size(), count).ptr != c.data() + c.size())
      return std::nullopt;
    out.labels.push_back(label);
    out.counts.push_back(count);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void bind_kept_counts(duckdb_bind_info info) {
  auto rows = read_rows(argument(info, 0));
  if (!rows) {
    duckdb_bind_set_error(info, "malformed kept counts");
    return;
  }
  const engine::LogicalTypeOwner integer(duckdb_create_logical_type(DUCKDB_TYPE_INTEGER));
  const engine::LogicalTypeOwner bigint(duckdb_create_logical_type(DUCKDB_TYPE_BIGINT));
  // The caller picks the column names, so the result can carry those of the statement it replaces.
  // The types must match the int32 and int64 arrays that the scan writes.
  duckdb_bind_add_result_column(info, argument(info, 1).c_str(), integer.get());
  duckdb_bind_add_result_column(info, argument(info, 2).c_str(), bigint.get());
  duckdb_bind_set_cardinality(info, rows->labels.size(), true);
  duckdb_bind_set_bind_data(info, new KeptRowsData(std::move(*rows)),
                            [](void* p) { delete static_cast<KeptRowsData*>(p); });
}

// The position lives in the scan state, not in the bind data, so each execution of a prepared
// statement starts again at the first row.
void init_kept_counts(duckdb_init_info info) {
  duckdb_init_set_init_data(info, new KeptRowsScan{},
                            [](void* p) { delete static_cast<KeptRowsScan*>(p); });
  // One thread only, since the position is advanced without a lock.
  duckdb_init_set_max_threads(info, 1);
}

void scan_kept_counts(duckdb_function_info info, duckdb_data_chunk output) {
  const auto* rows = static_cast<const KeptRowsData*>(duckdb_function_get_bind_data(info));
  auto* scan = static_cast<KeptRowsScan*>(duckdb_function_get_init_data(info));
  // With a vector size of 2048, 5000 rows go out as 2048, 2048 and 904; the next call yields 0,
  // and an empty chunk is what ends the scan.
  const std::size_t n =
      std::min<std::size_t>(duckdb_vector_size(), rows->labels.size() - scan->next);
  auto* labels =
      static_cast<std::int32_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 0)));
  auto* counts =
      static_cast<std::int64_t*>(duckdb_vector_get_data(duckdb_data_chunk_get_vector(output, 1)));
  for (std::size_t i = 0; i < n; ++i) {
    labels[i] = rows->labels[scan->next + i];
    counts[i] = rows->counts[scan->next + i];
  }
  scan->next += n;
  duckdb_data_chunk_set_size(output, n);
}

}  // namespace

std::expected<void, std::string> install_kept_counts_function(duckdb_connection control) {
  const engine::TableFunctionOwner tf(duckdb_create_table_function());
  duckdb_table_function_set_name(tf.get(), std::string(kFunction).c_str());
  const engine::LogicalTypeOwner varchar(duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR));
  // The three arguments are read by position at bind: rows, label column, count column.
  for (int i = 0; i < 3; ++i) duckdb_table_function_add_parameter(tf.get(), varchar.get());
  duckdb_table_function_set_bind(tf.get(), bind_kept_counts);
  duckdb_table_function_set_init(tf.get(), init_kept_counts);
  duckdb_table_function_set_function(tf.get(), scan_kept_counts);
  if (duckdb_register_table_function(control, tf.get()) != DuckDBSuccess)
    return std::unexpected("cannot register the function " + std::string(kFunction));
  return {};
}

// Labels are inserted as they are and must be decimal integers: a label such as x makes the bind
// fail. No rows gives an empty first argument and so an empty result.
std::string kept_counts_query(const std::vector<std::pair<std::string, std::int64_t>>& rows,
                              const std::string& label_column, const std::string& count_column) {
  std::string text;
  for (const auto& [label, count] : rows) {
    if (!text.empty()) text += ',';
    text += label + ":" + std::to_string(count);
  }
  return "SELECT * FROM " + std::string(kFunction) + "(" + sql::quote_literal(text) + ", " +
         sql::quote_literal(label_column) + ", " + sql::quote_literal(count_column) + ")";
}

}  // namespace orvand::shim
