#pragma once

#include "test_support/run_process.hpp"

namespace rurezor::testing {

using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::program_path;
using test_support::run_program;

}  // namespace rurezor::testing
