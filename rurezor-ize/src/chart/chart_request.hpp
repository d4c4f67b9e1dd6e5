// What a chart call asks for, parsed from the call's texts: the chart type, the
// image format, where the image goes, and the series colours.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "errors/mcp_error.hpp"

namespace rurezor::chart {

template <class T>
using Result = std::expected<T, errors::McpError>;
using Json = nlohmann::ordered_json;

enum class ChartType : std::uint8_t { Bar, Line, Scatter, Histogram };
enum class ChartFormat : std::uint8_t { Png, Svg };

/// "png" / "svg": the file extension and the answer's "format".
[[nodiscard]] std::string_view format_text(ChartFormat format) noexcept;
/// "image/png" / "image/svg+xml".
[[nodiscard]] std::string_view mime_type(ChartFormat format) noexcept;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

using ColorMap = std::map<std::string, Rgb>;

/// The widest and tallest image a chart call may ask for.
inline constexpr std::uint32_t kMaxChartWidth = 4096;
inline constexpr std::uint32_t kMaxChartHeight = 4096;

struct ChartRequest {
  ChartType chart_type = ChartType::Bar;
  std::optional<std::string> x, y, series, title;
  std::uint32_t width = 800;
  std::uint32_t height = 480;
  std::uint32_t bins = 20;
  std::optional<bool> x_as_category;
  std::optional<std::pair<double, double>> x_range, y_range;
  ColorMap color_map;
  bool label_points = false;
  ChartFormat format = ChartFormat::Png;
};

struct FileOnly {
  std::string path;
};
struct InlineOnly {};
struct InlineAndFile {
  std::string path;
};
using ChartOutputTarget = std::variant<FileOnly, InlineOnly, InlineAndFile>;

[[nodiscard]] Result<ChartType> parse_chart_type(std::string_view text);
[[nodiscard]] Result<ChartFormat> parse_chart_format(std::string_view text);
[[nodiscard]] Result<ChartFormat> resolve_chart_format(std::optional<std::string_view> format,
                                                       std::optional<std::string_view> output_path);
[[nodiscard]] ChartOutputTarget chart_output_target(bool inline_image,
                                                    std::optional<std::string_view> output_path,
                                                    ChartFormat format);

/// Six hex digits after one optional "#"; anything else gives none.
[[nodiscard]] std::optional<Rgb> parse_hex_color(std::string_view text);
/// The entries whose colour parses; the others are dropped without a word.
[[nodiscard]] ColorMap parse_color_map(const std::unordered_map<std::string, std::string>& given);

/// Null: empty; a string: its text; anything else: its compact JSON text.
[[nodiscard]] std::string value_label_text(const Json& value);

/// Full lower-casing of a UTF-8 text (simple case mappings).
[[nodiscard]] std::string lower_text(std::string_view text);

/// How many series the default palette tells apart.
inline constexpr std::size_t kPaletteSize = 20;

/// The default palette entry for series position `index` (repeating past
/// kPaletteSize; the renderers refuse to draw that many series).
[[nodiscard]] Rgb palette_color(std::size_t index) noexcept;

/// The colour of series `key` at position `index`: a colour-map hit, else the palette.
[[nodiscard]] Rgb series_color(const ColorMap& map, const std::string& key, std::size_t index);

}  // namespace rurezor::chart
