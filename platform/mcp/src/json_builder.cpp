#include "platform/mcp/json_builder.hpp"

#include <algorithm>
#include <utility>

namespace platform::mcp {
namespace {

using Json = nlohmann::ordered_json;
// The vector underneath an ordered object: members are appended there once
// the key is known to be new.
using Members = std::vector<std::pair<const std::string, Json>>;

// Below this many keys a search of the members beats hashing.
constexpr std::size_t kIndexFrom = 32;

// The members of the last top-level object this thread built, up to a
// small bound: records read one at a time mostly repeat their keys, and a
// vector reserved once spares the copies of its members (their keys are
// const, so a growing vector copies them) that growing it would make.
constexpr std::size_t kReservedAtMost = 64;
thread_local std::size_t last_top_members = 0;

Members& members_of(Json& object) {
  return static_cast<Members&>(object.get_ref<Json::object_t&>());
}

}  // namespace

Json* OrderedJsonBuilder::place() {
  if (open_.empty()) return &root_;
  Json& top = *open_.back().value;
  if (top.is_array()) {
    auto& items = top.get_ref<Json::array_t&>();
    items.emplace_back();
    return &items.back();
  }
  return member_;
}

bool OrderedJsonBuilder::start_object(std::size_t) {
  Json* slot = place();
  *slot = Json::object();
  if (open_.empty() && last_top_members > 0) members_of(*slot).reserve(last_top_members);
  open_.push_back({slot, nullptr});
  return true;
}

bool OrderedJsonBuilder::key(std::string& k) {
  at_root_id_ = open_.size() == 1 && k == "id";
  Open& open = open_.back();
  Members& members = members_of(*open.value);
  if (!open.index && members.size() < kIndexFrom) {
    for (auto& member : members) {
      if (member.first == k) {
        member_ = &member.second;
        return true;
      }
    }
  } else {
    if (!open.index) {
      open.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      open.index->reserve(members.size() * 2);
      for (std::size_t i = 0; i < members.size(); ++i) open.index->emplace(members[i].first, i);
    }
    const auto [at, added] = open.index->try_emplace(k, members.size());
    if (!added) {
      member_ = &members[at->second].second;
      return true;
    }
  }
  members.emplace_back(std::move(k), Json());
  member_ = &members.back().second;
  return true;
}

bool OrderedJsonBuilder::end_object() {
  if (open_.size() == 1)
    last_top_members = std::min(members_of(*open_.back().value).size(), kReservedAtMost);
  open_.pop_back();
  return true;
}

bool OrderedJsonBuilder::start_array(std::size_t) {
  Json* slot = place();
  *slot = Json::array();
  open_.push_back({slot, nullptr});
  return true;
}

bool OrderedJsonBuilder::end_array() {
  open_.pop_back();
  return true;
}

Json parse_ordered_or_discarded(std::string_view text) {
  std::string unused;
  return parse_ordered_or_discarded(text, unused);
}

Json parse_ordered_or_discarded(std::string_view text, std::string& root_id_text) {
  Json root;
  OrderedJsonBuilder sax(root);
  sax.keep_root_id_text(root_id_text);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         true);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) return Json(Json::value_t::discarded);
  return root;
}

}  // namespace platform::mcp
