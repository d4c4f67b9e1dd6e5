#pragma once

#include <string>
#include <unordered_map>
#include <utility>

namespace rurezor::server::params {

class SchemaGenerator;

/// A fixed axis range: first the minimum, then the maximum, as the caller wrote them.
using NumberPair = std::pair<double, double>;

/// A map from text to text; keys are unique and their order is not kept.
using TextMap = std::unordered_map<std::string, std::string>;

/// Where a record's arguments come from; decides the wording of a reading failure.
enum class ArgumentsOf { Tool, Prompt };

}  // namespace rurezor::server::params
