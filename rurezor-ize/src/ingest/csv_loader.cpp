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
#include "schema/csv_pieces.hpp"
#include "schema/csv_reader.hpp"
#include "schema/type_names.hpp"
#include "schema/widening.hpp"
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
    std::string name = (dir / "orvandb_mcp_csv_XXXXXX.csv").string();
    // mkstemps: O_CREAT | O_EXCL, mode 0600, new random characters on a clash.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return std::unexpected(std::system_category().message(errno));
    return TempCsvFile(std::move(name), daemon::UniqueFd(fd));
  }
  TempCsvFile(TempCsvFile&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), fd_(std::move(other.fd_)) {}
  TempCsvFile(const TempCsvFile&) = delete;
  TempCsvFile& operator=(const TempCsvFile&) = delete;
  TempCsvFile& operator=(TempCsvFile&&) = delete;
  ~TempCsvFile() {
    if (!path_.empty()) (void)::unlink(path_.c_str());
  }

  std::expected<void, std::string> write_all(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::system_category().message(errno));
      }
      done += static_cast<std::size_t>(n);
    }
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
  plan.creates_from_columns = true;
  plan.create = create_table_statements(qualified_table_name(request), plan.result.columns,
                                        request.replaces());
  plan.widens_target = !request.replaces();
  plan.data = StatementStep{
      csv_copy_statement(request, engine_path, plan.result.columns, null_texts, delimiter)};
}

bool is_text_type(std::string_view type_name) {
  const auto type = schema::parse_sql_type(type_name);
  using Kind = schema::SqlType::Kind;
  return type && (type->kind() == Kind::Text || type->kind() == Kind::Varchar ||
                  type->kind() == Kind::Char);
}

// A column the caller typed as text keeps its cells as written.
bool kept_verbatim(const InferredColumn& column, const LoadRequest& request) {
  return request.schema && request.schema->is_object() && request.schema->contains(column.name) &&
         is_text_type(column.type_name);
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(orvandb::names::quote_identifier(n));
  return sql_util::join(quoted);
}

// Adds to `found` the padded null words among `fields` that it lacks, in
// the order met, while it holds fewer than the bound.
void add_padded_null_texts(const std::vector<std::string_view>& fields,
                           std::vector<std::string>& found) {
  for (const auto cell : fields) {
    if (found.size() >= kMaxPaddedNullTexts) return;
    if (cell.empty() || cell.size() > 64) continue;
    const auto trimmed = platform::utf8::trim_white_space(cell);
    if (trimmed.size() == cell.size() || !schema::is_null_word(trimmed)) continue;
    if (std::find(found.begin(), found.end(), cell) == found.end()) found.emplace_back(cell);
  }
}

// The padded null words of the records after the header, read from the
// start; the reading ends at a record of another width.
std::vector<std::string> padded_null_texts_from_start(std::string_view text, char delimiter) {
  std::vector<std::string> found;
  schema::CsvReader reader(text, delimiter);
  if (reader.next() != schema::CsvReader::Step::Record) return found;  // the header
  while (found.size() < kMaxPaddedNullTexts && reader.next() == schema::CsvReader::Step::Record)
    add_padded_null_texts(reader.fields(), found);
  return found;
}

// The same read in pieces at once, each piece's first ones joined in the
// pieces' order; none where the pieces cannot tell (a record of another width).
std::optional<std::vector<std::string>> padded_null_texts_in_pieces(std::string_view text,
                                                                    char delimiter,
                                                                    std::size_t pieces) {
  if (pieces <= 1) return std::nullopt;
  std::vector<std::vector<std::string>> seen(pieces);
  const schema::CsvPieceVisitor visitor{
      [&](std::size_t piece) { seen[piece].clear(); },
      [&](std::size_t piece, const std::vector<std::string_view>& fields) {
        add_padded_null_texts(fields, seen[piece]);
      }};
  if (!schema::read_csv_pieces(text, delimiter, pieces, visitor)) return std::nullopt;
  std::vector<std::string> found;
  for (const auto& piece : seen) {
    for (const auto& t : piece) {
      if (found.size() >= kMaxPaddedNullTexts) return found;
      if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> csv_null_texts(std::string_view text, char delimiter, std::size_t pieces) {
  // Every letter case of the null words, then the spellings with blanks
  // around them that the text holds (a bounded number of them).
  std::vector<std::string> out{""};
  for (std::string_view word : {std::string_view("NA"), std::string_view("NULL")}) {
    const std::size_t n = word.size();
    for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
      std::string spelled(word);
      for (std::size_t i = 0; i < n; ++i)
        if ((mask >> i) & 1U) spelled[i] = static_cast<char>(spelled[i] - 'A' + 'a');
      out.push_back(std::move(spelled));
    }
  }
  auto padded = padded_null_texts_in_pieces(
      text, delimiter, pieces == 0 ? schema::csv_piece_count(text.size()) : pieces);
  if (!padded) padded = padded_null_texts_from_start(text, delimiter);
  for (auto& t : *padded) out.push_back(std::move(t));
  return out;
}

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

Expected<Columns> csv_columns(std::string_view text, const LoadRequest& request, char delimiter) {
  auto columns = schema::infer_csv_schema(text, delimiter);
  if (!columns) return std::unexpected(std::move(columns).error());
  if (auto widened = schema::widen_numeric_columns(text, *columns, delimiter); !widened)
    return std::unexpected(std::move(widened).error());
  if (request.schema) {
    auto overridden = schema::apply_schema_overrides(std::move(*columns), *request.schema);
    if (!overridden) return std::unexpected(std::move(overridden).error());
    columns = std::move(overridden);
  }
  if (auto ok = check_names(request, *columns); !ok) return std::unexpected(std::move(ok).error());
  return columns;
}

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
    delimiter = schema::csv_delimiter(*sample, tab_separated_by_name(path.given()));
    auto columns = csv_columns(*sample, request, delimiter);
    if (!columns) return std::unexpected(std::move(columns).error());
    plan.result.columns = std::move(*columns);
    null_texts = csv_null_texts(*sample, delimiter);
  }
  plan.result.stats.schema_inference_ms = whole_ms_since(inference_started);
  // Already canonical: the engine is given it as it is, when it is UTF-8.
  const std::string& engine_path = path.for_engine().native();
  plan_copy(plan, request,
            platform::utf8::is_valid(engine_path) ? std::optional(engine_path) : std::nullopt,
            null_texts, delimiter);
  return plan;
}

Expected<LoadPlan> plan_csv_text(std::string_view text, const LoadRequest& request) {
  LoadPlan plan;
  plan.started = Clock::now();
  plan.result.stats = base_stats(request, "load_data");
  plan.result.stats.bytes_read = text.size();
  const char delimiter = schema::csv_delimiter(text, false);
  auto columns = csv_columns(text, request, delimiter);
  if (!columns) return std::unexpected(std::move(columns).error());
  plan.result.columns = std::move(*columns);
  plan.result.stats.schema_inference_ms = whole_ms_since(plan.started);

  auto file = TempCsvFile::create();
  if (!file)
    return std::unexpected(McpError::make(
        ErrorCode::InternalError, fmt::format("Failed to create temp CSV file: {}", file.error())));
  if (auto written = file->write_all(text); !written)
    return std::unexpected(McpError::make(
        ErrorCode::InternalError, fmt::format("Failed to write temp CSV: {}", written.error())));
  auto held = std::make_shared<TempCsvFile>(std::move(*file));
  plan_copy(plan, request, path_for_sql(held->path()), csv_null_texts(text, delimiter), delimiter);
  plan.source = std::move(held);
  if (text.size() > kLargeInlineThreshold)
    plan.result.stats.warning = std::string(kLargeInlineWarning);
  return plan;
}

}  // namespace rurezor::ingest
