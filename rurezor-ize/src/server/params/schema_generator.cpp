/*
 * Assembles the JSON Schema documents of the records and puts their keys in a fixed order. While a
 * record's fields are built, reference collects named definitions in defs_; finish then attaches
 * them and runs the ordering over the whole tree. order_schema_keys and order_member call each
 * other to reach nested schemas.
 */
#include "server/params/schema_generator.hpp"

#include <array>
#include <string>
#include <utility>

namespace rurezor::server::params {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";
constexpr std::array<std::string_view, 6> kLeadingKeys = {"$schema", "title",  "description",
                                                          "type",    "format", "properties"};

bool is_leading(std::string_view key) {
  for (const auto k : kLeadingKeys) {
    if (k == key) return true;
  }
  return false;
}

// Rewrites one value found under `key` of a schema object.
Json order_member(std::string_view key, const Json& value) {
  // The keys below these two are field or record names, not schema keywords, so they keep their
  // order even when a field is called "type"; only their values are reordered.
  if (key == "properties" || key == "$defs") {
    Json out = Json::object();
    for (const auto& [name, sub] : value.items()) out[name] = order_schema_keys(sub);
    return out;
  }
  if (key == "items" || key == "additionalProperties") return order_schema_keys(value);
  if (key == "anyOf" && value.is_array()) {
    Json out = Json::array();
    for (const auto& sub : value) out.push_back(order_schema_keys(sub));
    return out;
  }
  // Other members, such as "required" or "default", are data and are copied whole.
  return value;
}

}  // namespace

Json SchemaGenerator::reference(std::string_view name, Builder build) {
  const std::string key(name);
  if (!defs_.contains(key)) {
    // The null placeholder also ends recursion: a record that refers to itself finds its name here
    // and gets a reference instead of being built again.
    defs_[key] = nullptr;
    Json definition = build(*this);
    defs_[key] = std::move(definition);
  }
  Json ref = Json::object();
  ref["$ref"] = "#/$defs/" + key;
  return ref;
}

// Call this after the record's fields were built, or defs_ lacks the definitions they refer to.
Json SchemaGenerator::finish(Json record_schema, std::string_view title) {
  record_schema["title"] = title;
  record_schema["$schema"] = kDraft;
  if (!defs_.empty()) record_schema["$defs"] = defs_;
  return order_schema_keys(record_schema);
}

Json nullable(Json schema) {
  if (schema.contains("type") && schema["type"].is_string()) {
    Json type = Json::array();
    type.push_back(schema["type"]);
    type.push_back("null");
    schema["type"] = std::move(type);
    return schema;
  }
  if (schema.contains("$ref")) {
    Json null_type = Json::object();
    null_type["type"] = "null";
    Json alternatives = Json::array();
    alternatives.push_back(std::move(schema));
    alternatives.push_back(std::move(null_type));
    Json out = Json::object();
    out["anyOf"] = std::move(alternatives);
    return out;
  }
  return schema;
}

Json order_schema_keys(const Json& schema) {
  if (!schema.is_object()) return schema;
  Json out = Json::object();
  for (const auto key : kLeadingKeys) {
    const std::string k(key);
    if (schema.contains(k)) out[k] = order_member(key, schema[k]);
  }
  for (const auto& [key, value] : schema.items()) {
    if (is_leading(key) || key == "$defs") continue;
    out[key] = order_member(key, value);
  }
  if (schema.contains("$defs")) out["$defs"] = order_member("$defs", schema["$defs"]);
  return out;
}

}  // namespace rurezor::server::params
