// The records of a JSON load as its senders take them: one at a time, from
// a reader of the input or from records held in memory, and a record's
// values by column read in one pass over its members (a search of the
// members per column would cost a record of n keys n² comparisons).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/mcp_error.hpp"

namespace rurezor::engine {

/// The next record of a pass (valid until the next call), null once every
/// record was given, or why the input could not be read on.
using NextRecord = std::function<std::expected<const nlohmann::ordered_json*, errors::McpError>()>;

/// A pass over records held in memory, which must outlive it.
[[nodiscard]] NextRecord records_of(std::span<const nlohmann::ordered_json> rows);

/// A new pass over a load's records, from the first one.
using RecordPass = std::function<std::expected<NextRecord, errors::McpError>()>;

/// The values of the named keys in a record: for each key, in the order
/// given, the member's value, or null when the record lacks the key or holds
/// null there.
class KeyLookup {
 public:
  explicit KeyLookup(std::vector<std::string> keys);

  /// `out` gets one entry per key; a record that is not an object has none.
  void values(const nlohmann::ordered_json& record,
              std::vector<const nlohmann::ordered_json*>& out);

  [[nodiscard]] std::size_t size() const noexcept { return keys_.size(); }

 private:
  std::vector<std::string> keys_;
  std::unordered_map<std::string_view, std::size_t> index_;
  // The key each member place matched in the last record: records that
  // repeat their keys in one order are matched without hashing.
  std::vector<std::size_t> last_;
};

}  // namespace rurezor::engine
