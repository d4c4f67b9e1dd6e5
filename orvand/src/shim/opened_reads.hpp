#pragma once
// A file a statement reads by a literal path is opened here once, judged on
// its descriptor and handed to the engine under a name that leads to that
// descriptor (/proc/self/fd/<n>), so that no path is looked up twice: a path
// judged harmless cannot be turned into a link to another session's database
// or WAL between the judgement and the read. The name keeps the file's
// extension, since the engine picks formats and compression by it.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/unique_fd.hpp"
#include "shim/handlers.hpp"
#include "shim/namespace/registry.hpp"

namespace orvand::shim {

/// The files of one statement, open while it may run; the names the engine
/// was given go away with them.
class OpenedReads {
 public:
  OpenedReads() = default;
  OpenedReads(const OpenedReads&) = delete;
  OpenedReads& operator=(const OpenedReads&) = delete;
  ~OpenedReads();

  struct Name {
    std::string engine;  // what the engine was given
    std::string user;    // the path or pattern the statement wrote
  };
  /// `text` with every name the engine was given replaced by the user's.
  [[nodiscard]] std::string user_paths(std::string text) const;

  std::vector<platform::UniqueFd> fds;
  std::vector<Name> names;
  std::vector<std::string> links;  // made for the engine, removed at the end
  std::vector<std::string> dirs;   // likewise, after the links
};

struct OpenedStatement {
  std::string text;  // the statement with the engine's names in place
  std::shared_ptr<OpenedReads> reads;
};

/// Opens the files `st` reads through a literal path: the first argument of
/// a file-reading function (a path, a glob, or a list of them), FROM or
/// JOIN '<path>' and COPY … FROM '<path>'. Each file, and each match of a
/// glob, must be a regular file outside /proc and /sys and none of the
/// private files of another session. monostate: nothing to open.
std::variant<std::monostate, OpenedStatement, engine::Refuse, engine::Failed> open_file_reads(
    SessionNamespace& ns, const Statement& st);

/// A call of a reader whose rows show each file's name: read_blob() and
/// read_text() in their filename column, the other readers with
/// filename => true (or => '<column>').
struct NamedCall {
  std::size_t name = 0;   // the function's token
  std::size_t close = 0;  // its closing parenthesis
  std::string column;
};

/// A table name the engine reads as a file when no table has it
/// (`FROM "data.csv"`, `FROM "/data/*.parquet"`): tokens [first, last].
struct NamedFile {
  std::size_t first = 0;
  std::size_t last = 0;
  std::string path;  // the parts as written, joined by '.'
};

/// The string tokens of `st` that name files to read: a reader's first
/// argument (not of the folder readers: glob() only lists names, the table
/// readers find a folder's files themselves), FROM/JOIN '<path>' of a query
/// clause and the FROM list after them, COPY … FROM '<path>'. The calls
/// that show file names go into `calls`; the FROM forms, also into
/// `table_sites` when given; file-like table names into `named_files`.
std::vector<std::size_t> read_sites(const Statement& st, std::vector<NamedCall>& calls,
                                    std::vector<std::size_t>* table_sites = nullptr,
                                    std::vector<NamedFile>* named_files = nullptr);

/// Opens the file, or each match of the glob, that `value` names (as the
/// statement wrote it), judged on its descriptor against `files`, and gives
/// the name the engine reads it by: a link made for it, or a pattern over a
/// folder of such links. The descriptors, links and names go into `reads`.
std::variant<std::string, engine::Refuse, engine::Failed> open_for_engine(
    OpenedReads& reads, const std::string& value,
    const std::vector<Registry::UnreachableFile>& files);

/// Whether `st` makes a definition the engine keeps as text and runs again
/// later (CREATE VIEW, CREATE MACRO or FUNCTION): the names made for one
/// statement go away with it, so its files are opened each time it is read
/// (stored_reads.hpp).
bool stores_definition(const Statement& st);

}  // namespace orvand::shim
