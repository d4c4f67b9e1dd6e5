/*
 * Writes the rows of a query or a table to a file or an Iceberg folder through the engine's COPY
 * statement. export_data checks the path, settles the query text and picks the writer by format.
 * The writers render the options, let the engine write to a staged entry beside the destination,
 * have the destination judged, and only then move or swap the result into place. Sizes are read
 * from the final path, so they are taken after that step. Each failure returns early as an
 * McpError.
 */
#include "export/export.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "orvandb/names.hpp"
#include "paths/paths.hpp"
#include "paths/staged_output.hpp"
#include "sql/statement_analyzer.hpp"

namespace rurezor::exports {

namespace {

using errors::ErrorCode;
using errors::McpError;
namespace fs = std::filesystem;

// Keys go into the COPY statement as bare words, unlike string values, which are quoted; this
// shape keeps a key from carrying blanks, commas or parentheses. "row_group" passes, "2x" and
// "a-b" do not.
bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(key.front())) return false;
  for (char c : key)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// The JSON facility's debug rendering of a value: Null, Bool(true),
// Number(1.5), String("a"), Array [..], Object {..}.
std::string debug_text(const Json& v) {
  if (v.is_null()) return "Null";
  if (v.is_boolean()) return fmt::format("Bool({})", v.get<bool>());
  if (v.is_number()) return fmt::format("Number({})", v.dump());
  // The replace handler matters here: dump would otherwise throw on a string that is not valid
  // UTF-8, while this text is only meant for an error message.
  if (v.is_string())
    return fmt::format("String({})", v.dump(-1, ' ', false, Json::error_handler_t::replace));
  std::string out;
  if (v.is_array()) {
    out = "Array [";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      out += debug_text(e);
    }
    return out + "]";
  }
  // Null, booleans, numbers, strings and arrays have returned by now, so the value is taken for an
  // object; nested values recurse.
  out = "Object {";
  bool first = true;
  for (const auto& [k, e] : v.items()) {
    if (!first) out += ", ";
    first = false;
    out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace) + ": " + debug_text(e);
  }
  return out + "}";
}

// The elapsed time is taken when this is called, so a writer calls it last, once the output is in
// place.
stats::ExportStats make_stats(const std::string& format, const std::string& path,
                              std::uint64_t rows, std::uint64_t size, Clock::time_point started) {
  stats::ExportStats s;
  s.operation = "export";
  s.rows = rows;
  s.elapsed_ms = elapsed_ms(started);
  s.file_size_bytes = size;
  s.format = format;
  s.output_path = path;
  return s;
}

// Only the path is quoted here. The query and the options go in as they are, so the query must
// have balanced parentheses and no separator, and the options must come from
// render_format_options. A query of SELECT 1 gives COPY (SELECT 1) TO … WITH (…).
std::string copy_statement(std::string_view query, std::string_view path,
                           std::string_view options) {
  return fmt::format("COPY ({}) TO {} WITH ({})", query, orvandb::names::quote_literal(path),
                     options);
}

std::string os_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// A full disk is told of by the destination the user gave and the folder
// whose disk is full, not by the private name the engine wrote to.
McpError told_by_destination(McpError error, const std::string& path) {
  // Every other error passes through unchanged, message and suggestion included.
  if (error.code != ErrorCode::DiskFull) return error;
  // The path is made absolute first, because a bare name such as "out.csv" has an empty parent,
  // which could be neither measured nor shown.
  const fs::path folder = fs::absolute(fs::path(path)).parent_path();
  // Stays empty when statvfs fails, and the message then simply lacks the free space. f_bavail
  // counts blocks open to unprivileged users, in units of f_frsize.
  std::string free_now;
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) == 0)
    free_now = fmt::format(" ({} bytes free now)", static_cast<std::uint64_t>(vfs.f_bavail) *
                                                       static_cast<std::uint64_t>(vfs.f_frsize));
  return McpError::make(
      ErrorCode::DiskFull,
      fmt::format("No space left on the disk that holds '{}'{}: the export to '{}' was not "
                  "written, and nothing of it was left there.",
                  folder.string(), free_now, path));
}

// The engine writes into a private folder beside the destination; the new
// file replaces the old one only once the statement has succeeded, so a
// failure leaves the old destination as it was and nothing partial behind.
ExportResult copy_to_file(engine::Engine& engine, const std::string& query, const ExportRequest& r,
                          std::string_view base, const std::string& format,
                          Clock::time_point started) {
  const std::string& path = r.path;
  // Options are rendered before anything is staged, so a bad option costs neither a folder nor a
  // query.
  auto rendered = render_format_options(base, r.format_options);
  if (!rendered) return std::unexpected(std::move(rendered).error());
  std::error_code ec;
  // symlink_status does not follow links: a real directory is refused, while a link that points to
  // one gets past this test.
  if (fs::is_directory(fs::symlink_status(fs::path(path), ec)))
    return std::unexpected(McpError::make(
        ErrorCode::PermissionDenied,
        fmt::format("Cannot replace existing directory '{}' with a {} file", path, format)));
  auto staged = paths::StagedOutput::beside(fs::path(path), "export", r.open_databases);
  if (!staged) return std::unexpected(std::move(staged).error());
  // The engine is given the staged entry as its target, never the destination itself.
  auto rows = engine.execute(copy_statement(query, staged->entry().string(), *rendered));
  if (!rows) return std::unexpected(told_by_destination(std::move(rows).error(), path));
  // This comes after the statement, which may run long, and before the move, so the verdict is
  // about the destination as it stands then.
  if (auto judged = staged->judge_destination(); !judged)
    return std::unexpected(std::move(judged).error());
  // The overwrite flag is passed on because export_data's check for an existing destination was
  // made before the query ran.
  if (auto placed = staged->move_into_place(r.overwrite); !placed)
    return std::unexpected(McpError::make(
        ErrorCode::PermissionDenied,
        fmt::format("Cannot put the exported file at '{}': {}", path, os_text(placed.error()))));
  return std::pair{make_stats(format, path, *rows, file_size_or_zero(path), started), *rows};
}

// Sum of the regular files under `root`, links neither counted nor entered;
// 0 when any listing fails or `root` is not a directory.
std::uint64_t tree_size(const std::string& root) {
  // Folders still to be read wait on this stack, so the depth of the tree does not use up call
  // stack.
  std::vector<fs::path> stack{root};
  std::uint64_t total = 0;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(dir, ec), end;
    if (ec) return 0;
    for (; it != end; it.increment(ec)) {
      if (ec) return 0;
      const auto st = it->symlink_status(ec);
      if (ec) return 0;
      // Links are passed over before the directory test, so a link back to a parent cannot make
      // the walk endless.
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      const auto size = it->file_size(ec);
      if (ec) return 0;
      // The sum stops at the largest value instead of wrapping to a small one.
      total = size > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + size;
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends without
    // reaching its own test. Without this line a partly read folder would give a sum that looks
    // complete.
    if (ec) return 0;
  }
  return total;
}

constexpr std::string_view kIcebergFolderRule =
    "only an empty folder or an Iceberg table folder (metadata/ and data/) is replaced";

// Whether `dir` holds a metadata file of an Iceberg table.
bool holds_metadata_file(const fs::path& dir) {
  // Any listing error answers false, which makes the caller refuse the folder. A link named like a
  // metadata file does not count, since its own status is not that of a regular file.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().filename().string().ends_with(".metadata.json") &&
        fs::is_regular_file(it->symlink_status(ec)))
      return true;
  }
  return false;
}

// An existing Iceberg destination folder may go only when it is empty, or
// when it holds a table's `metadata/` folder with a metadata file and
// nothing but that and the table's `data/` folder.
std::optional<std::string> not_an_iceberg_folder(const fs::path& dir) {
  // Returns the reason for a refusal, or nothing when the folder may be replaced. A folder with
  // only data/ is refused for want of metadata, one that also holds notes.txt is refused by that
  // name, and one with metadata/v1.metadata.json and data/ is accepted.
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return ec.message();
  bool empty = true, table = false;
  for (; it != end; it.increment(ec)) {
    if (ec) return ec.message();
    empty = false;
    const std::string name = it->path().filename().string();
    const auto st = it->symlink_status(ec);
    if (ec) return ec.message();
    // The status is that of the entry itself, so a link called "metadata" or "data" is refused
    // like any foreign entry.
    if ((name != "metadata" && name != "data") || !fs::is_directory(st))
      return fmt::format("it holds '{}', and {}", name, kIcebergFolderRule);
    if (name == "metadata") table = holds_metadata_file(it->path());
  }
  // Catches a listing that broke off early; otherwise a folder could be accepted on the entries
  // seen so far, or taken as empty.
  if (ec) return ec.message();
  if (!empty && !table)
    return fmt::format("it holds no Iceberg metadata file under metadata/, and {}",
                       kIcebergFolderRule);
  return std::nullopt;
}

// The new table is written in a private folder beside the destination, with
// the destination recorded as its location, and trades places with the old
// one only once it is complete; the old one then goes with the private
// folder. A failure leaves the old table as it was.
ExportResult export_iceberg(engine::Engine& engine, const std::string& query,
                            const ExportRequest& r, Clock::time_point started) {
  const std::string& path = r.path;
  auto rendered = render_format_options("format => 'iceberg'", r.format_options);
  if (!rendered) return std::unexpected(std::move(rendered).error());
  std::error_code ec;
  const fs::path p(path);
  // Applies only to a real directory; a destination that does not exist yet has nothing to be
  // examined.
  if (fs::is_directory(fs::symlink_status(p, ec))) {
    if (auto why = not_an_iceberg_folder(p))
      return std::unexpected(McpError::make(
          ErrorCode::PermissionDenied,
          fmt::format("Cannot remove existing Iceberg directory '{}': {}", path, *why)));
  }
  auto staged = paths::StagedOutput::beside(p, "export", r.open_databases);
  if (!staged) return std::unexpected(std::move(staged).error());
  // The location comes last: of two entries of one name the engine keeps the last.
  const std::string located = *rendered + ", location => " + orvandb::names::quote_literal(path);
  auto rows = engine.execute(copy_statement(query, staged->entry().string(), located));
  if (!rows) return std::unexpected(told_by_destination(std::move(rows).error(), path));
  if (auto judged = staged->judge_destination(); !judged)
    return std::unexpected(std::move(judged).error());
  // A swap rather than a move, since the destination may be a folder with contents.
  if (auto placed = staged->swap_into_place(); !placed)
    return std::unexpected(
        McpError::make(ErrorCode::PermissionDenied,
                       fmt::format("Cannot replace existing Iceberg directory '{}': {}", path,
                                   os_text(placed.error()))));
  // After the swap the path holds the new table, so tree_size measures what was just written.
  return std::pair{make_stats("iceberg", path, *rows, tree_size(path), started), *rows};
}

}  // namespace

std::uint64_t elapsed_ms(Clock::time_point started) {
  const auto d = Clock::now() - started;
  // A negative difference would become a huge number in the unsigned cast, so anything not above
  // zero counts as 0.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  // stat follows links, unlike tree_size, so a link gives the size of its target. A result of 0
  // means either an empty file or one that could not be examined.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The caller's options follow the base, so where both name an option the caller's entry is the
// later one, which the engine keeps: {"header": false} on the CSV base ends in "header => true,
// quote_text => true, header => false".
Result<std::string> render_format_options(std::string_view base,
                                          const std::optional<Json>& options) {
  std::string out(base);
  if (!options) return out;
  for (const auto& [key, value] : options->items()) {
    // This also refuses a non-empty JSON array: items() names its elements "0", "1" and so on, and
    // a digit cannot begin a key.
    if (!valid_key(key))
      return std::unexpected(McpError::make(
          ErrorCode::SchemaMismatch,
          fmt::format("format_options key '{}' must match [A-Za-z_][A-Za-z0-9_]* (orvand COPY "
                      "option names use that shape)",
                      key)));
    std::string text;
    if (value.is_boolean())
      text = value.get<bool>() ? "true" : "false";
    else if (value.is_number())
      text = value.dump();
    else if (value.is_string())
      text = orvandb::names::quote_literal(value.get_ref<const std::string&>());
    else
      return std::unexpected(McpError::make(
          ErrorCode::SchemaMismatch,
          fmt::format("format_options['{}'] must be a string, boolean, or number (got {})", key,
                      debug_text(value))));
    out += fmt::format(", {} => {}", key, text);
  }
  return out;
}

// Walks the text once, stepping over quoted texts and comments so that only parentheses and
// separators of the statement itself count. The result is fit to stand between the parentheses
// that copy_statement writes: balanced, without a separator, and not ending inside a line comment.
Result<std::string> checked_export_query(std::string_view sql) {
  auto refuse = [](std::string why) {
    return std::unexpected(
        McpError::make(ErrorCode::SqlError,
                       fmt::format("The export query must be one read-only statement: {}", why)));
  };
  if (engine::classify_statement(sql) != engine::StatementKind::ReadOnly)
    return refuse("only SELECT, WITH, VALUES and the like can be exported");
  int depth = 0;
  bool trailing_line_comment = false;
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    const char c = sql[i];
    // Cleared at every step, so it stays true only when the last thing read was a line comment
    // that no newline ended.
    trailing_line_comment = false;
    if (c == '\'' || c == '"') {
      const char q = c;
      // E'…' texts take backslash escapes, \' among them.
      const bool escapes =
          q == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
          (i < 2 || !(std::isalnum(static_cast<unsigned char>(sql[i - 2])) || sql[i - 2] == '_'));
      // The E counts as a prefix only when it does not end a longer word: E'it\'s' is one text,
      // but in name'…' the e belongs to the name and a backslash is an ordinary character.
      ++i;
      for (;;) {
        if (i >= n) return refuse("a quoted text or name is not closed");
        if (escapes && sql[i] == '\\') {
          // This can step past the end when the backslash is the last character; the test at the
          // top of the loop then reports the text as not closed.
          i += 2;
          continue;
        }
        if (sql[i] == q) {
          // A doubled quote stands for one quote inside the text: 'it''s' does not end at its
          // second quote.
          if (i + 1 < n && sql[i + 1] == q) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      continue;
    }
    if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const auto nl = sql.find('\n', i);
      if (nl == std::string_view::npos) {
        trailing_line_comment = true;
        i = n;
      } else {
        i = nl + 1;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      int level = 1;
      i += 2;
      while (i < n && level > 0) {
        if (sql[i] == '/' && i + 1 < n && sql[i + 1] == '*') {
          ++level;
          i += 2;
        } else if (sql[i] == '*' && i + 1 < n && sql[i + 1] == '/') {
          --level;
          i += 2;
        } else {
          ++i;
        }
      }
      if (level > 0) return refuse("a comment is not closed");
      continue;
    }
    if (c == '$') {
      // A dollar-quoted text: $tag$ … $tag$.
      const auto close = sql.find('$', i + 1);
      if (close != std::string_view::npos) {
        const auto tag = sql.substr(i, close - i + 1);
        bool is_tag = true;
        for (char t : tag.substr(1, tag.size() - 2))
          if (!(std::isalnum(static_cast<unsigned char>(t)) || t == '_')) is_tag = false;
        // A tag may be empty ($$) but may not begin with a digit, so parameters are not taken for
        // quotes. In "$1 + $2" the candidate is "$1 + $", which its blanks rule out, and the
        // dollar sign is then passed over like any other character.
        if (is_tag && (tag.size() == 2 || !std::isdigit(static_cast<unsigned char>(tag[1])))) {
          const auto end = sql.find(tag, close + 1);
          if (end == std::string_view::npos) return refuse("a quoted text is not closed");
          i = end + tag.size();
          continue;
        }
      }
    }
    if (c == '(') ++depth;
    // Tested at each closing one, not just at the end: ")(" would come out at zero, yet its first
    // character would close the parenthesis of the COPY statement.
    if (c == ')' && --depth < 0) return refuse("a closing parenthesis has no opening one");
    if (c == ';') {
      // Only trailing blanks may follow a final separator.
      if (sql.substr(i + 1).find_first_not_of(" \t\r\n") != std::string_view::npos)
        return refuse("it holds more than one statement");
      if (depth != 0) return refuse("its parentheses do not balance");
      // The separator is cut off, as it would otherwise stand inside the COPY parentheses. A
      // comment after it is refused above as a second statement: "SELECT 1;  " passes, "SELECT 1;
      // -- done" does not.
      return std::string(sql.substr(0, i));
    }
    ++i;
  }
  if (depth != 0) return refuse("its parentheses do not balance");
  std::string out(sql);
  // Without the newline, the closing parenthesis and the rest of the COPY statement would become
  // part of the comment: "SELECT 1 -- all" needs the line to end before ") TO".
  if (trailing_line_comment) out.push_back('\n');
  return out;
}

ExportResult export_data(engine::Engine& engine, const ExportRequest& r) {
  // Taken before the checks, so the reported time covers the whole call and not just the engine's
  // work.
  const auto started = Clock::now();
  if (paths::has_parent_component(r.path))
    return std::unexpected(
        McpError::make(ErrorCode::InvalidArgument,
                       fmt::format("Export path '{}' may not contain '..' components", r.path)));
  std::error_code ec;
  // With an error code given, exists answers false when the path cannot be examined, so the export
  // goes on and a later step has to report the trouble.
  if (!r.overwrite && fs::exists(fs::path(r.path), ec))
    return std::unexpected(McpError::make(
        ErrorCode::PermissionDenied,
        fmt::format(
            "Refusing to overwrite existing destination: {} (pass overwrite=true to replace it)",
            r.path)));
  // This format leaves before the query is settled, so neither sql nor table is required by this
  // function for it.
  if (r.format == "orvan") return export_orvan(engine, r, started);
  std::string query;
  // When both are given, sql wins and table is ignored.
  if (r.sql) {
    auto checked = checked_export_query(*r.sql);
    if (!checked) return std::unexpected(std::move(checked).error());
    query = std::move(*checked);
  } else if (r.table) {
    // Quotes inside the name are doubled, so a"b becomes "a""b". The whole text is one identifier:
    // main.t is looked up as a table of that very name, not as t in the schema main.
    std::string quoted = "\"";
    for (char c : *r.table) {
      if (c == '"') quoted.push_back('"');
      quoted.push_back(c);
    }
    query = "SELECT * FROM " + quoted + "\"";
  } else {
    return std::unexpected(
        McpError::make(ErrorCode::SqlError, "Either sql or table must be provided"));
  }
  // The engine's word for the format differs from the caller's; the statistics keep the caller's
  // "arrow_ipc".
  if (r.format == "arrow_ipc")
    return copy_to_file(engine, query, r, "format => 'arrowstream'", "arrow_ipc", started);
  if (r.format == "parquet")
    return copy_to_file(engine, query, r, "format => 'parquet'", "parquet", started);
  if (r.format == "csv")
    // Text cells are quoted: a text NA, NULL or empty cell then reloads as
    // the same text, where a bare one would load as a missing value.
    return copy_to_file(engine, query, r, "format => 'csv', header => true, quote_text => true",
                        "csv", started);
  if (r.format == "iceberg") return export_iceberg(engine, query, r, started);
  // Reached only with a usable query, so a request with both a bad query and an unknown format is
  // told of the query first.
  return std::unexpected(McpError::make(ErrorCode::UnsupportedFormat,
                                        fmt::format("Unsupported export format: {}", r.format)));
}

}  // namespace rurezor::exports
