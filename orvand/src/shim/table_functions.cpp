#include "shim/table_functions.hpp"

#include <array>

namespace orvand::shim {
namespace {

struct Judged {
  std::string_view name;
  TableFunctionKind kind;
};

constexpr auto R = TableFunctionKind::ReadsFiles;
constexpr auto V = TableFunctionKind::MakesValues;

constexpr std::array<Judged, 38> kJudged = {{
    {"generate_series", V},
    {"range", V},
    {"unnest", V},
    {"repeat", V},
    {"repeat_row", V},
    {"json_each", V},
    {"json_tree", V},
    {"summary", V},
    {"histogram", V},
    {"histogram_values", V},
    {"pg_timezone_names", V},
    {"icu_calendar_names", V},
    {"glob", R},
    {"read_csv", R},
    {"read_csv_auto", R},
    {"sniff_csv", R},
    {"read_parquet", R},
    {"parquet_scan", R},
    {"parquet_metadata", R},
    {"parquet_file_metadata", R},
    {"parquet_kv_metadata", R},
    {"parquet_schema", R},
    {"parquet_bloom_probe", R},
    {"read_json", R},
    {"read_json_auto", R},
    {"read_json_objects", R},
    {"read_json_objects_auto", R},
    {"read_ndjson", R},
    {"read_ndjson_auto", R},
    {"read_ndjson_objects", R},
    {"read_ndjson_objects_auto", R},
    {"read_text", R},
    {"read_blob", R},
    {"read_xlsx", R},
    {"read_avro", R},
    {"iceberg_scan", R},
    {"delta_scan", R},
    {"external", R},
}};

}  // namespace

std::optional<TableFunctionKind> judged_table_function(std::string_view lower) noexcept {
  for (const auto& j : kJudged)
    if (j.name == lower) return j.kind;
  return std::nullopt;
}

}  // namespace orvand::shim
