#pragma once

#include <nlohmann/json.hpp>

namespace rurezor::server::params {

/// The record of a tool that takes no arguments: it publishes the bare object
/// schema and ignores whatever a call sends.
struct NoArguments {
  static const nlohmann::ordered_json& input_schema();
};

}  // namespace rurezor::server::params
