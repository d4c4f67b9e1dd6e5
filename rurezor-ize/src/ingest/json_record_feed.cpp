/*
 * Supplies records one by one from memory and sorts a record's values into key order. A copied
 * feed continues the same pass, as the position is shared; `KeyLookup` tries the key each member
 * place matched last time and hashes when that guess does not hold.
 */
#include "ingest/json_record_feed.hpp"

#include <memory>

namespace rurezor::engine {

using Json = nlohmann::ordered_json;

NextRecord records_of(std::span<const Json> rows) {
  auto at = std::make_shared<std::size_t>(0);
  return [rows, at]() -> std::expected<const Json*, errors::McpError> {
    if (*at >= rows.size()) return nullptr;
    return &rows[(*at)++];
  };
}

KeyLookup::KeyLookup(std::vector<std::string> keys) : keys_(std::move(keys)) {
  index_.reserve(keys_.size() * 2);
  // The views point into `keys_`, which must not change afterwards.
  for (std::size_t i = 0; i < keys_.size(); ++i) index_.try_emplace(keys_[i], i);
}

void KeyLookup::values(const Json& record, std::vector<const Json*>& out) {
  out.assign(keys_.size(), nullptr);
  if (!record.is_object()) return;
  const auto& members = record.get_ref<const Json::object_t&>();
  if (last_.size() < members.size()) last_.resize(members.size(), keys_.size());
  std::size_t place = 0;
  for (const auto& [key, value] : members) {
    // `keys_.size()` stands for no key: with keys `a` and `b`, the record `{"b":1,"x":2}` leaves 1
    // and 2 in `last_`.
    std::size_t k = last_[place];
    if (k >= keys_.size() || keys_[k] != key) {
      const auto it = index_.find(key);
      k = it == index_.end() ? keys_.size() : it->second;
      last_[place] = k;
    }
    if (k < keys_.size() && !value.is_null()) out[k] = &value;
    ++place;
  }
}

}  // namespace rurezor::engine
