/*
 * Turns a CSV file or inline CSV text into a load plan; no SQL is sent from here, since a runner
 * carries the plan out later. Both planners take the same path: pick the delimiter, let
 * `read_csv_sample` settle the columns and null texts, then have `plan_copy` write the statements
 * from them. The delimiter and null texts used for inference are the ones put into the COPY, so
 * the engine splits and nulls cells as the inference did. Inline text gets a file of its own
 * first, which the plan must own until the COPY has read it.
 */
#include "ingest/csv_loader.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "daemon/unique_fd.hpp"
#include "orvandb/names.hpp"
#include "platform/text/glob_pattern.hpp"
#include "platform/text/utf8.hpp"
#include "schema/csv_reader.hpp"
#include "schema/type_names.hpp"
#include "sql/sql_util.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;
using Clock = std::chrono::steady_clock;

// The inline text's file: created exclusively with mode 0600 under a random
// name in the temporary folder, removed whatever happens to the load.
class TempCsvFile {
 public:
  static std::expected<TempCsvFile, std::string> create() {
    std::error_code ec;
    const auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    // The X's are overwritten in place by `mkstemps`, so `name` holds the real path afterwards.
    // The 4 passed to it is the length of the ".csv" suffix it must leave alone.
    std::string name = (dir / "orvandb_mcp_csv_XXXXXX.csv").string();
    // mkstemps: O_CREAT | O_EXCL, mode 0600, new random characters on a clash.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return std::unexpected(std::system_category().message(errno));
    return TempCsvFile(std::move(name), daemon::UniqueFd(fd));
  }
  // The source's path is emptied explicitly because an empty path is what tells the destructor to
  // remove nothing. Without that, a moved-from object could delete the file its new owner still
  // needs.
  TempCsvFile(TempCsvFile&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), fd_(std::move(other.fd_)) {}
  TempCsvFile(const TempCsvFile&) = delete;
  TempCsvFile& operator=(const TempCsvFile&) = delete;
  TempCsvFile& operator=(TempCsvFile&&) = delete;
  ~TempCsvFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  // Call this once: it closes the descriptor at the end, even for empty text, and only the path is
  // of use afterwards.
  std::expected<void, std::string> write_all(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      // A write may take only part of the text. If 4 of 10 bytes go out, `done` is 4 and the next
      // call offers the remaining 6; an interrupted call is repeated from the same place.
      const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::system_category().message(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    // `release` gives up ownership so that the descriptor is not closed a second time by its
    // holder. The result is checked because some write errors are reported only on close.
    if (::close(fd_.release()) != 0) return std::unexpected(std::system_category().message(errno));
    return {};
  }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

 private:
  TempCsvFile(std::string path, daemon::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  daemon::UniqueFd fd_;
};

stats::IngestStats base_stats(const LoadRequest& request, std::string operation) {
  stats::IngestStats s;
  s.operation = std::move(operation);
  s.table = request.table;
  s.file_format = "csv";
  return s;
}

// The table made from the columns, then the file handed whole to the engine.
void plan_copy(LoadPlan& plan, const LoadRequest& request,
               const std::optional<std::string>& engine_path,
               const std::vector<std::string>& null_texts, char delimiter) {
  // `plan.result.columns` must be filled before this call, as both the create statements and the
  // COPY are written from it. This flag makes the runner check those columns before it creates
  // anything.
  plan.creates_from_columns = true;
  plan.create = create_table_statements(qualified_table_name(request), plan.result.columns,
                                        request.replaces());
  // On an append the runner adds the columns the existing table lacks before the COPY, which names
  // every file column and would fail on a missing one.
  plan.widens_target = !request.replaces();
  plan.data = StatementStep{
      csv_copy_statement(request, engine_path, plan.result.columns, null_texts, delimiter)};
}

// A type name that does not parse counts as not text, so its column ends up under FORCE_NULL.
bool is_text_type(std::string_view type_name) {
  const auto type = schema::parse_sql_type(type_name);
  using Kind = schema::SqlType::Kind;
  return type && (type->kind() == Kind::Text || type->kind() == Kind::Varchar ||
                  type->kind() == Kind::Char);
}

// A column the caller typed as text keeps its cells as written.
bool kept_verbatim(const InferredColumn& column, const LoadRequest& request) {
  // Being text is not enough; the caller must have named the column. NA in a column inferred as
  // text becomes NULL, while in one the caller typed VARCHAR it stays the text NA.
  return request.schema && request.schema->is_object() && request.schema->contains(column.name) &&
         is_text_type(column.type_name);
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(orvandb::names::quote_identifier(n));
  return sql_util::join(quoted);
}

}  // namespace

// Sorts the columns into three groups. With `id` an integer, `name` inferred as text and `code`
// typed as text by the caller, the options end in FORCE_NULL ("id"), FORCE_NOT_NULL ("code").
// `name` is in neither list, so its bare null texts become NULL and its quoted ones are kept.
std::string csv_copy_statement(const LoadRequest& request, const std::optional<std::string>& path,
                               const Columns& columns, const std::vector<std::string>& null_texts,
                               char delimiter) {
  std::vector<std::string> nulls;
  nulls.reserve(null_texts.size());
  for (const auto& t : null_texts) nulls.push_back(orvandb::names::quote_literal(t));
  std::vector<std::string> forced, verbatim;
  // A quoted cell of a text column is kept (an export writes the empty text
  // as ""); in any other column a quoted null text is as missing as a bare one.
  for (const auto& c : columns) {
    if (kept_verbatim(c, request)) {
      verbatim.push_back(c.name);
    } else if (!is_text_type(c.type_name)) {
      forced.push_back(c.name);
    }
  }
  std::string options =
      fmt::format("FORMAT csv, NULL ({}), DELIMITER {}, HEADER", sql_util::join(nulls),
                  orvandb::names::quote_literal(std::string(1, delimiter)));
  // Each list is left out when it has no columns, as an empty pair of parentheses would not be
  // valid SQL.
  if (!forced.empty()) options += fmt::format(", FORCE_NULL ({})", quoted_names(forced));
  if (!verbatim.empty()) options += fmt::format(", FORCE_NOT_NULL ({})", quoted_names(verbatim));
  // An append names the file's columns: the rows land in the table's columns
  // of those names, whatever their places there.
  const std::string target =
      request.replaces()
          ? qualified_table_name(request)
          : fmt::format("{} {}", qualified_table_name(request), sql_util::column_list(columns));
  return fmt::format(
      "COPY {} FROM {} WITH ({})", target,
      orvandb::names::quote_literal(path ? platform::literal_glob_pattern(*path) : std::string()),
      options);
}

// The plan does not keep `file` open; a caller that wants it held sets `plan.source` itself.
Expected<LoadPlan> plan_csv_file(const paths::CheckedPath& path, const OpenedFile& file,
                                 const LoadRequest& request) {
  LoadPlan plan;
  plan.started = Clock::now();
  plan.result.stats = base_stats(request, "load_file");
  plan.result.stats.bytes_read = file.size();

  const auto inference_started = Clock::now();
  std::vector<std::string> null_texts;
  char delimiter = ',';
  {
    // The sample serves the inference alone; the engine reads the file itself.
    auto sample = read_file_head(file, kCsvSampleLimit);
    if (!sample) return std::unexpected(cannot_read_file(sample.error()));
    // The delimiter is settled before the columns, because the inference needs it to split the
    // records.
    delimiter = schema::csv_delimiter(*sample, tab_separated_by_name(path.given()));
    auto read = read_csv_sample(*sample, request, delimiter);
    if (!read) return std::unexpected(std::move(read).error());
    // Columns and null texts are moved out of the block as owned strings, so the sample's memory
    // can be freed before the plan is returned.
    plan.result.columns = std::move(read->columns);
    null_texts = std::move(read->null_texts);
  }
  plan.result.stats.schema_inference_ms = whole_ms_since(inference_started);
  // Already canonical: the engine is given it as it is, when it is UTF-8.
  const std::string& engine_path = path.for_engine().native();
  plan_copy(plan, request,
            platform::utf8::is_valid(engine_path) ? std::optional(engine_path) : std::nullopt,
            null_texts, delimiter);
  return plan;
}

// Inference comes before the temporary file, so text that fails it never reaches the disk. The
// time spent writing the file is not part of `schema_inference_ms`.
Expected<LoadPlan> plan_csv_text(std::string_view text, const LoadRequest& request) {
  LoadPlan plan;
  plan.started = Clock::now();
  plan.result.stats = base_stats(request, "load_data");
  plan.result.stats.bytes_read = text.size();
  // There is no file name here to hint at tabs, hence the false; the text alone decides.
  const char delimiter = schema::csv_delimiter(text, false);
  auto read = read_csv_sample(text, request, delimiter);
  if (!read) return std::unexpected(std::move(read).error());
  plan.result.columns = std::move(read->columns);
  plan.result.stats.schema_inference_ms = whole_ms_since(plan.started);

  auto file = TempCsvFile::create();
  if (!file)
    return std::unexpected(McpError::make(
        ErrorCode::InternalError, fmt::format("Failed to create temp CSV file: {}", file.error())));
  if (auto written = file->write_all(text); !written)
    return std::unexpected(McpError::make(
        ErrorCode::InternalError, fmt::format("Failed to write temp CSV: {}", written.error())));
  // Shared ownership lets the plan carry the file. The path is read from `held` because the move
  // has emptied the one in `file`.
  auto held = std::make_shared<TempCsvFile>(std::move(*file));
  plan_copy(plan, request, path_for_sql(held->path()), read->null_texts, delimiter);
  // The COPY runs after this function has returned. Without this line the file would be removed on
  // return and the engine would find nothing at the path.
  plan.source = std::move(held);
  if (text.size() > kLargeInlineThreshold)
    plan.result.stats.warning = std::string(kLargeInlineWarning);
  return plan;
}

}  // namespace rurezor::ingest
