#pragma once

#include "platform/unique_fd.hpp"

namespace orvandb::process_detail {

using platform::UniqueFd;

}  // namespace orvandb::process_detail
