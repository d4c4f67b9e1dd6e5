#pragma once
// The name/value pairs of a start-up message, in the order they are sent.

#include <string>
#include <utility>
#include <vector>

namespace orvandb::core {

using StartupParams = std::vector<std::pair<std::string, std::string>>;

}  // namespace orvandb::core
