#pragma once

#include "platform/unique_fd.hpp"

namespace orvand::wire {

using platform::UniqueFd;

}  // namespace orvand::wire
