/*
 * Decodes wire cells into typed values and maps those to ordered JSON, with null standing for
 * whatever is absent or has no JSON form. Result columns first get names that are distinct without
 * regard to ASCII case, and those names become the keys of the row objects. The row builder works
 * out keys and slots once from its column list, then uses them for each row it is given. Column
 * descriptions come from catalog rows or from a table definition and have the same three members
 * either way.
 */
#include "answers/json_rows.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "platform/text/ascii.hpp"

namespace rurezor::engine {
namespace {

namespace types = orvandb::core::types;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The number is used only when the whole text parses to a finite double. Text that is out of range
// or not fully consumed is returned as a string, so the value is still shown.
Json numeric_json(const types::Numeric& n) {
  std::string text = n.to_string();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc{} && end == text.data() + text.size() && std::isfinite(value)) return value;
  return text;
}

Json value_json(const types::Value& v) {
  return std::visit(Overloaded{
                        [](const types::Null&) { return Json(); },
                        [](bool b) { return Json(b); },
                        [](std::int64_t i) { return Json(i); },
                        [](double d) { return std::isfinite(d) ? Json(d) : Json(); },
                        [](const types::Numeric& n) { return numeric_json(n); },
                        [](const types::Date& d) { return Json(d.to_string()); },
                        [](const types::Timestamp& t) { return Json(t.to_string()); },
                        [](const types::TimestampTz& t) { return Json(t.to_string()); },
                        [](std::string_view s) { return Json(std::string(s)); },
                    },
                    v);
}

// The vector underneath an ordered object: appending there skips the search
// for an existing key, which the builder has already ruled out.
using ObjectVector = std::vector<std::pair<const std::string, Json>>;

}  // namespace

Json cell_json(const types::SqlType& type, const std::optional<types::Cell>& cell) {
  if (!cell || cell->is_null()) return Json();
  return value_json(types::decode_value(type, *cell));
}

std::optional<std::string> cell_text(std::span<const std::byte> cells, std::uint16_t field_count,
                                     std::size_t position) {
  const auto cell = types::cell_at(cells, field_count, position);
  if (!cell || cell->is_null()) return std::nullopt;
  // The null test above must stay first, because the payload is dereferenced here without a test
  // of its own.
  const auto text = types::read_text(*cell->payload);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::vector<std::string> result_column_names(std::vector<std::string> names) {
  const auto lower = [](std::string_view text) { return platform::ascii_lower(text); };
  // For each name in use (lower-cased): the next number to try after it.
  std::unordered_map<std::string, std::size_t> used;
  // With x, x, X the second x finds counter 1 and takes x_1. X also finds counter 1, but X_1
  // collides with x_1 in lower case, so the counter goes to 2 and X_2 is taken.
  for (auto& name : names) {
    const auto low = lower(name);
    auto found = used.find(low);
    if (found == used.end()) {
      used.emplace(low, 1);
      continue;
    }
    std::string renamed;
    for (;;) {
      renamed = fmt::format("{}_{}", name, found->second);
      if (!used.contains(lower(renamed))) break;
      ++found->second;
    }
    // The new name is registered as well, so a later column that really bears it is renamed in
    // turn. Inserting may rehash the map, so `found` must not be used after this.
    used.emplace(lower(renamed), 1);
    name = std::move(renamed);
  }
  return names;
}

ColumnSlots column_slots(const std::vector<RowColumn>& columns) {
  ColumnSlots out;
  std::vector<std::string> names;
  names.reserve(columns.size());
  out.slot_of.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].position != i) out.sequential = false;
    names.push_back(columns[i].name);
    out.slot_of.push_back(i);
  }
  out.keys = result_column_names(std::move(names));
  return out;
}

// `columns_` is declared before `slots_` and so is filled first; the slots are computed from the
// member, not from the moved-from parameter.
RowObjectBuilder::RowObjectBuilder(std::vector<RowColumn> columns)
    : columns_(std::move(columns)), slots_(column_slots(columns_)) {}

Json RowObjectBuilder::build(std::span<const std::byte> cells, std::uint16_t field_count) const {
  Json row = Json::object();
  auto& object = static_cast<ObjectVector&>(row.get_ref<Json::object_t&>());
  object.reserve(slots_.keys.size());
  // Placing each key with null up front gives a short row all its keys and makes the slot indexes
  // below valid.
  for (const auto& key : slots_.keys) object.emplace_back(key, Json());
  if (slots_.sequential) {
    // One forward pass fits only when column i is field i; otherwise each cell is fetched by its
    // own position.
    types::CellCursor cursor(cells, field_count);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const auto cell = cursor.next();
      if (!cell) break;  // the rest of the row is missing: those cells stay null
      object[slots_.slot_of[i]].second = cell_json(columns_[i].type, cell);
    }
  } else {
    for (std::size_t i = 0; i < columns_.size(); ++i)
      object[slots_.slot_of[i]].second =
          cell_json(columns_[i].type, types::cell_at(cells, field_count, columns_[i].position));
  }
  return row;
}

Json column_rows_to_json(Rows rows) {
  Json out = Json::array();
  for (auto& row : rows) {
    Json d = Json::object();
    // Moves the member out of the row, which this function owns. The fallback serves only a
    // missing key or a row that is no object; a member present as null stays null.
    auto take = [&](const char* key, Json fallback) {
      if (row.is_object()) {
        auto it = row.find(key);
        if (it != row.end()) return std::move(*it);
      }
      return fallback;
    };
    d["name"] = take("name", Json());
    d["type"] = take("type_name", Json());
    d["nullable"] = take("nullable", Json(true));
    out.push_back(std::move(d));
  }
  return out;
}

Json column_definitions_json(const std::vector<orvandb::ColumnDefinition>& columns) {
  Json out = Json::array();
  for (const auto& c : columns) {
    Json d = Json::object();
    d["name"] = c.name;
    d["type"] = c.type_name();
    d["nullable"] = c.nullable;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace rurezor::engine
