#pragma once
// The engine's table functions that user SQL may call, each judged once
// here: those that read the files their arguments name (every such path is
// checked against the namespace) and those that only make values from their
// arguments. Neither reaches the engine's own state; every other table
// function of the engine is refused as engine-wide.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvand::shim {

enum class TableFunctionKind : std::uint8_t {
  ReadsFiles,   ///< its arguments name files to read
  MakesValues,  ///< rows made from its arguments alone
};

/// The kind of a judged table function (`lower`: its name in lower case), or
/// nothing for a function not judged.
[[nodiscard]] std::optional<TableFunctionKind> judged_table_function(
    std::string_view lower) noexcept;

}  // namespace orvand::shim
