#pragma once

#include "platform/unique_fd.hpp"

namespace rurezor::daemon {

using platform::UniqueFd;

}  // namespace rurezor::daemon
