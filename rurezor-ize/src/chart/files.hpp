// Chart files on disk: default names in the shared temporary folder and the
// write of a finished image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "chart/chart_request.hpp"

namespace rurezor::chart {

/// `{tmp}/orvandb-charts/chart-{unix_nanos}-{pid}-{counter}.{ext}`; creates nothing.
[[nodiscard]] std::filesystem::path default_chart_path(ChartFormat format);

/// Whether `path` is a default chart name of this process's folder.
[[nodiscard]] bool is_default_chart_path(std::string_view path);

/// Writes `bytes` to `path`; the number of bytes written. A default chart name
/// goes into the shared folder, which is created 0700 and must be our own real
/// directory; the file is created exclusively (0600) and never through a link.
/// The destination may never be one of `open_databases` (judged in the
/// folder the image is renamed into).
[[nodiscard]] Result<std::uint64_t> write_chart_file(
    std::string_view path, std::span<const std::uint8_t> bytes, bool overwrite,
    std::vector<std::filesystem::path> open_databases = {});

}  // namespace rurezor::chart
