#pragma once
// The start of an engine with its time limits spelled out, so that tests can
// shorten them.

#include <chrono>
#include <filesystem>
#include <optional>

#include "orvandb/process.hpp"

namespace orvandb::process_detail {

struct StartLimits {
  /// How long the engine has to connect back.
  std::chrono::milliseconds callback_timeout{std::chrono::seconds(60)};
  /// How long each read of its descriptor may take.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
};

[[nodiscard]] std::expected<OrvanProcess, StartFailure> start_process(
    const std::optional<std::filesystem::path>& executable,
    const std::optional<ServerParameters>& parameters, const StartLimits& limits);

}  // namespace orvandb::process_detail
