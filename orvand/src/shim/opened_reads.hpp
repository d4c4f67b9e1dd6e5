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
#include "shim/read_sites.hpp"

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

/// Opens the file, or each match of the glob, that `value` names (as the
/// statement wrote it), judged on its descriptor against `files`, and gives
/// the name the engine reads it by: a link made for it, or a pattern over a
/// folder of such links. The descriptors, links and names go into `reads`.
std::variant<std::string, engine::Refuse, engine::Failed> open_for_engine(
    OpenedReads& reads, const std::string& value,
    const std::vector<Registry::UnreachableFile>& files);

}  // namespace orvand::shim
