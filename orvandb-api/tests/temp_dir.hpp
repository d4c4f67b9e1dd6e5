#pragma once

#include "test_support/temp_dir.hpp"

namespace orvandb::testing {

using TempDir = test_support::TempDir;

}  // namespace orvandb::testing
