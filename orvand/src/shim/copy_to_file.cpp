#include "shim/copy_to_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <orvandb/core/protocol/codes.hpp>

#include "shim/copy_destination.hpp"
#include "shim/copy_options.hpp"
#include "shim/driver_statements.hpp"
#include "sql/quote.hpp"

namespace orvand::shim {

namespace {

namespace sqlstate = orvandb::core::protocol::sqlstate;
using sql::TokenKind;

// The options of COPY … TO in the engine's own form that the engine takes
// without reaching any file but the ones it writes in the private folder:
// the writers' own options (CSV, Parquet, JSON) and the options that shape
// the files. Any other name is refused, so that an option a later engine
// adds cannot name a file nobody judged.
bool known_copy_to_option(std::string_view name) {
  static constexpr std::string_view kKnown[] = {
      // what every format takes
      "format", "overwrite", "overwrite_or_ignore", "use_tmp_file", "per_thread_output",
      "file_size_bytes", "partition_by", "filename_pattern", "file_extension",
      "write_partition_columns", "preserve_order",
      // CSV
      "header", "delimiter", "delim", "sep", "quote", "escape", "nullstr", "null", "force_quote",
      "dateformat", "date_format", "timestampformat", "timestamp_format", "compression", "prefix",
      "suffix", "encoding",
      // Parquet
      "codec", "compression_level", "row_group_size", "row_group_size_bytes", "row_groups_per_file",
      "field_ids", "kv_metadata", "parquet_version", "dictionary_compression_ratio_threshold",
      "string_dictionary_page_size_limit", "dictionary_size_limit",
      "bloom_filter_false_positive_ratio",
      // JSON
      "array"};
  return std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
}

// The options that name the files written inside the destination's folder
// may not leave it: no separator, no parent folder.
std::optional<engine::Refuse> refuse_file_names(const CopyOption& o) {
  if (o.name != "filename_pattern" && o.name != "file_extension") return std::nullopt;
  if (o.list || o.value.find('/') != std::string::npos || o.value.find("..") != std::string::npos ||
      o.value.find('\0') != std::string::npos)
    return refuse(sqlstate::kInsufficientPrivilege,
                  fmt::format("option \"{}\" of COPY … TO names a file outside the destination: "
                              "it may not hold \"/\" or \"..\"",
                              o.name));
  return std::nullopt;
}

}  // namespace

engine::Outcome copy_to_file(SessionNamespace& ns, const Statement& st, std::size_t at) {
  for (const auto& t : st.tokens) {
    if (t.is_keyword("STDOUT"))
      return refuse(sqlstate::kSyntaxError, std::string(kCopyToStdoutText));
  }
  // Only a literal names the destination: the engine would take a name, a
  // parameter or an expression for a path the gate never saw.
  if (at >= st.tokens.size() || st.tokens[at].kind != TokenKind::String ||
      st.text[st.tokens[at].begin] != '\'' || st.tokens[at].value.empty())
    return refuse(sqlstate::kInsufficientPrivilege,
                  "COPY … TO takes its destination as a string literal");
  auto opts = read_options(st, at + 1);
  if (auto* r = std::get_if<engine::Refuse>(&opts)) return std::move(*r);
  bool replace_folder = false;
  for (const auto& o : std::get<std::vector<CopyOption>>(opts)) {
    if (o.name == "append")
      return refuse(sqlstate::kFeatureNotSupported,
                    "COPY … TO with APPEND is not supported: the files are written in a new "
                    "folder that takes the destination's place whole");
    if (!known_copy_to_option(o.name))
      return refuse(sqlstate::kInsufficientPrivilege,
                    fmt::format("option \"{}\" of COPY … TO is not permitted", o.name));
    if (auto r = refuse_file_names(o)) return *r;
    if (o.name == "format") {
      const std::string f = sql::ascii_lower(o.value);
      if (f != "csv" && f != "parquet" && f != "json")
        return refuse(sqlstate::kSyntaxError, "COPY format \"" + o.value + "\" not recognized");
    }
    if (o.name == "overwrite" && option_boolean(o).value_or(false)) replace_folder = true;
  }
  auto dest = copy_destination(ns.registry(), st.tokens[at].value);
  if (auto* r = std::get_if<engine::Refuse>(&dest)) return std::move(*r);
  auto& d = std::get<CopyDestination>(dest);
  d.staged->replace_folder(replace_folder);
  const std::string text = std::string(st.text.substr(0, st.tokens[at].begin)) +
                           sql::quote_literal(d.path) +
                           std::string(st.text.substr(st.tokens[at].end));
  auto sql = rewrite_for_engine(ns, text);
  if (auto* r = std::get_if<engine::Refuse>(&sql)) return std::move(*r);
  engine::Run run =
      make_run(std::get<std::string>(std::move(sql)), engine::StatementClass::Copy, "COPY");
  run.output = std::move(d.staged);
  return run;
}

}  // namespace orvand::shim
