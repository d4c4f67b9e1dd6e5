/*
 * Builds the empty object schema on the first call and returns a reference to that one instance
 * ever after.
 */
#include "server/params/no_arguments.hpp"

namespace rurezor::server::params {

const nlohmann::ordered_json& NoArguments::input_schema() {
  static const nlohmann::ordered_json schema = [] {
    auto s = nlohmann::ordered_json::object();
    s["type"] = "object";
    s["properties"] = nlohmann::ordered_json::object();
    return s;
  }();
  return schema;
}

}  // namespace rurezor::server::params
