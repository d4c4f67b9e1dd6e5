#pragma once
// The inspection of a CSV file: inference, widening and the statistics in
// one window of the file at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inspect/inspect.hpp"

namespace rurezor::inspect {

/// The window an inspection of a file reads through.
inline constexpr std::size_t kCsvWindow = 4u << 20;

/// The file at `path` of `size` bytes, `n` sample values and rows kept,
/// read through `window_bytes` with each cell held to `cell_bytes`;
/// `tab_by_name` when the file's name says tab-separated.
[[nodiscard]] Expected<FileInspection> inspect_csv(std::string_view path, std::uint64_t size,
                                                   std::size_t n, std::size_t window_bytes,
                                                   std::size_t cell_bytes, bool tab_by_name);

}  // namespace rurezor::inspect
