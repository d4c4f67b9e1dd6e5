#pragma once
// Where COPY … TO may write: never over a database file the engine has open
// (for this session or any other, by whatever name leads to it) or its
// write-ahead log; and every file is written in a private folder beside the
// destination that the engine holds by descriptor, then renamed into place.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/outcome.hpp"
#include "shim/namespace/registry.hpp"

namespace orvand::shim {

/// 42501 when `path` (as the statement names it) is, or leads to through
/// links or as a hard link, a database file the engine has open or the
/// write-ahead log of one (`<file>.wal`, judged by its database file).
std::optional<engine::Refuse> refuse_open_database_destination(Registry& registry,
                                                               std::string_view path);

/// The same judgement of the entry `name` in the opened folder `folder`,
/// made again just before the result is renamed there.
std::optional<engine::Refuse> refuse_open_database_entry(Registry& registry, int folder,
                                                         const std::string& name,
                                                         std::string_view path);

/// A checked destination and the name the engine writes instead. A
/// destination whose folder cannot be opened, or beside which no private
/// folder can be made, is refused: the engine never writes it by its path.
struct CopyDestination {
  std::string path;                              // what the engine is told to write
  std::shared_ptr<engine::StagedOutput> staged;  // renamed into place after the statement
};
std::variant<CopyDestination, engine::Refuse> copy_destination(Registry& registry,
                                                               std::string_view path);

}  // namespace orvand::shim
