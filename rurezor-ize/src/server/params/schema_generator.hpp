#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace rurezor::server::params {

/// Builds one record's published schema (JSON Schema draft 2020-12). It collects the named
/// definitions of the nested records that this one generation meets, so a record's "$defs" holds
/// exactly what its own fields reach.
class SchemaGenerator {
 public:
  using Builder = nlohmann::ordered_json (*)(SchemaGenerator&);

  /// The reference object {"$ref": "#/$defs/<name>"}. The first use within this generation enters
  /// the name before building the definition, so it stands ahead of the definitions it needs.
  nlohmann::ordered_json reference(std::string_view name, Builder build);

  /// Completes a record's schema: adds "title" and "$schema", then "$defs" when any definition was
  /// met, and writes every schema object's keys in the published order.
  nlohmann::ordered_json finish(nlohmann::ordered_json record_schema, std::string_view title);

 private:
  nlohmann::ordered_json defs_ = nlohmann::ordered_json::object();
};

/// Makes a schema admit null: a "type" string becomes [type, "null"], a reference is wrapped as
/// {"anyOf": [ref, {"type": "null"}]}, and a schema without a type (any JSON value) stays as it is.
nlohmann::ordered_json nullable(nlohmann::ordered_json schema);

/// Rewrites a schema object, at every depth, with "$schema", "title", "description", "type",
/// "format" and "properties" first (those present), the other keys in insertion order, and
/// "$defs" last. Members of "properties" and "$defs" keep their order; "default" stays unchanged.
nlohmann::ordered_json order_schema_keys(const nlohmann::ordered_json& schema);

}  // namespace rurezor::server::params
