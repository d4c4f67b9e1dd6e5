/*
 * Turns the texts of a chart call into typed values and picks series colours, touching no canvas.
 * Type and format names go through lower_text first, which decodes UTF-8 one character at a time,
 * lowers it and encodes it again. The format is settled before the output target, because a
 * generated default path depends on it. Bad names and conflicting formats come back as errors
 * carrying a suggestion, while a bad colour just yields no entry. The one shared state is a locale
 * facet, loaded on first use and kept from then on.
 */
#include "chart/chart_request.hpp"

#include <clocale>
#include <cwctype>
#include <locale>

#include "chart/files.hpp"
#include "engine/engine.hpp"

namespace rurezor::chart {

namespace {

using errors::ErrorCode;
using errors::McpError;

// Twenty colours that no two series share: any two lie at least 27 apart
// in CIELAB (ΔE*ab), none is pale enough to vanish on white.
constexpr std::array<Rgb, kPaletteSize> kPalette{
    {{0x1f, 0x77, 0xb4}, {0xff, 0x7f, 0x0e}, {0x2c, 0xa0, 0x2c}, {0xd6, 0x27, 0x28},
     {0x94, 0x67, 0xbd}, {0x8c, 0x56, 0x4b}, {0xe3, 0x77, 0xc2}, {0x7f, 0x7f, 0x7f},
     {0xbc, 0xbd, 0x22}, {0x17, 0xbe, 0xcf}, {0x00, 0x00, 0x80}, {0xf0, 0x32, 0xe6},
     {0xff, 0xbb, 0x78}, {0x63, 0x79, 0x39}, {0x00, 0x4d, 0x40}, {0xfb, 0x9a, 0x99},
     {0xdc, 0xbe, 0xff}, {0x1b, 0x9e, 0x77}, {0xe7, 0x29, 0x8a}, {0xb1, 0x59, 0x28}}};

// Decodes one UTF-8 sequence at `i`; a broken one yields U+FFFD and one byte.
char32_t decode_at(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(), since this byte is read unchecked. Each path moves i
  // forward by at least one, which is what ends the loop in lower_text.
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    // The bound is tested before the read, so a sequence cut off by the end of the text counts as
    // broken. -1 cannot be mistaken for a payload, which lies in 0 to 63.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC.
  for (int k = 1; k <= need; ++k) {
    const int c = cont(static_cast<std::size_t>(k));
    if (c < 0) {
      // Skips the lead byte alone, so a valid character right after a broken sequence is still
      // decoded rather than swallowed.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  i += static_cast<std::size_t>(need) + 1;
  return cp;
}

// Appends cp in the shortest form its range allows: U+00E9 is below 0x800 and becomes C3 A9.
void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Null when the C.UTF-8 locale cannot be loaded; callers must check. The outcome, failure
// included, is cached by the static initialiser, which runs once even with several threads.
const std::ctype<wchar_t>* unicode_ctype() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      // The locale is static because the facet pointer stays valid only while some locale object
      // still holds the facet.
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

// The extension of the file name of `path`: after its last dot when that dot
// is not the name's first character; none otherwise.
std::optional<std::string> file_extension(std::string_view path) {
  // Cutting off the directories first keeps a dot in one of them from counting: "out.d/plot" has
  // no extension. "plot." has an empty one, which differs from none and is later refused as
  // unsupported.
  const auto slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return engine::ascii_lower(name.substr(dot + 1));
}

McpError unsupported_extension(const std::string& ext) {
  return McpError::make(ErrorCode::InvalidArgument,
                        fmt::format("chart: unsupported output_path extension \".{}\" (use .png or "
                                    ".svg, or omit output_path to auto-generate one)",
                                    ext))
      .with_suggestion("End `output_path` with .png or .svg, or leave it out.");
}

}  // namespace

std::string_view format_text(ChartFormat format) noexcept {
  return format == ChartFormat::Png ? "png" : "svg";
}

std::string_view mime_type(ChartFormat format) noexcept {
  return format == ChartFormat::Png ? "image/png" : "image/svg+xml";
}

// Without the facet only A to Z are lowered and other characters pass through. Broken bytes come
// out as U+FFFD, so the result can be longer than the input.
std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* facet = unicode_ctype();
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = decode_at(text, i);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    } else if (facet != nullptr) {
      cp = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(cp)));
    }
    encode_utf8(cp, out);
  }
  return out;
}

// Case is ignored but blanks are not trimmed, so "HIST" is accepted and " bar" is refused. The
// error quotes the lowered text.
Result<ChartType> parse_chart_type(std::string_view text) {
  const std::string t = lower_text(text);
  if (t == "bar") return ChartType::Bar;
  if (t == "line") return ChartType::Line;
  if (t == "scatter") return ChartType::Scatter;
  if (t == "histogram" || t == "hist") return ChartType::Histogram;
  return std::unexpected(
      McpError::make(
          ErrorCode::SchemaMismatch,
          fmt::format("Unknown chart type '{}'. Expected one of: bar, line, scatter, histogram", t))
          .with_suggestion("Set `chart_type` to bar, line, scatter or histogram."));
}

Result<ChartFormat> parse_chart_format(std::string_view text) {
  const std::string t = lower_text(text);
  if (t == "png") return ChartFormat::Png;
  if (t == "svg") return ChartFormat::Svg;
  return std::unexpected(
      McpError::make(ErrorCode::UnsupportedFormat,
                     fmt::format("Unknown chart format '{}'. Expected 'png' or 'svg'", t))
          .with_suggestion("Set `format` to png or svg, or leave it out to follow "
                           "`output_path`'s extension."));
}

// With no extension the given format wins, else PNG. With an extension, it decides alone or must
// agree with the format: "PNG" and "a.png" pass, "png" and "a.svg" conflict.
Result<ChartFormat> resolve_chart_format(std::optional<std::string_view> format,
                                         std::optional<std::string_view> output_path) {
  const auto ext = output_path ? file_extension(*output_path) : std::nullopt;
  if (!ext) {
    if (format) return parse_chart_format(*format);
    return ChartFormat::Png;
  }
  auto from_ext = [&]() -> std::optional<ChartFormat> {
    if (*ext == "png") return ChartFormat::Png;
    if (*ext == "svg") return ChartFormat::Svg;
    return std::nullopt;
  };
  if (!format) {
    if (auto f = from_ext()) return *f;
    return std::unexpected(unsupported_extension(*ext));
  }
  // The format is parsed before the extension is judged, so when both are bad the caller hears
  // about the format.
  auto parsed = parse_chart_format(*format);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const auto by_ext = from_ext();
  if (!by_ext) return std::unexpected(unsupported_extension(*ext));
  if (*by_ext != *parsed)
    return std::unexpected(
        McpError::make(
            ErrorCode::InvalidArgument,
            fmt::format(
                "chart: format=\"{}\" conflicts with output_path extension \".{}\" — remove "
                "one or make them agree",
                *format, *ext))
            .with_suggestion("Leave out `format`, or give `output_path` the extension of the "
                             "format."));
  return *parsed;
}

// A file target always carries a path: when neither an inline image nor a path is asked for, one
// is generated from the format.
ChartOutputTarget chart_output_target(bool inline_image,
                                      std::optional<std::string_view> output_path,
                                      ChartFormat format) {
  if (inline_image && output_path) return InlineAndFile{std::string(*output_path)};
  if (inline_image) return InlineOnly{};
  if (output_path) return FileOnly{std::string(*output_path)};
  return FileOnly{default_chart_path(format).string()};
}

// The length test guarantees that the indexes 0 to 5 below exist. In "1f77b4" the first pair gives
// 1 * 16 + 15 = 31 for red.
std::optional<Rgb> parse_hex_color(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 3> parts{};
  for (std::size_t k = 0; k < 3; ++k) {
    const int hi = digit(text[2 * k]);
    const int lo = digit(text[2 * k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    parts[k] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgb{parts[0], parts[1], parts[2]};
}

ColorMap parse_color_map(const std::unordered_map<std::string, std::string>& given) {
  ColorMap out;
  // Keys are unique in the source map, so emplace never meets a duplicate and the unordered walk
  // cannot change the result.
  for (const auto& [key, text] : given)
    if (auto c = parse_hex_color(text)) out.emplace(key, *c);
  return out;
}

std::string value_label_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // The replace handler matters for strings nested in arrays or objects: by default dump throws on
  // invalid UTF-8. A top-level string returned above keeps its bytes as they are.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The modulo keeps the index in bounds: with twenty entries, index 20 gives the first colour
// again.
Rgb palette_color(std::size_t index) noexcept {
  return kPalette[index % kPalette.size()];
}

// Keys match exactly, case included. A miss falls back to the position alone, so entries for other
// series do not affect this colour.
Rgb series_color(const ColorMap& map, const std::string& key, std::size_t index) {
  if (!map.empty())
    if (auto it = map.find(key); it != map.end()) return it->second;
  return palette_color(index);
}

}  // namespace rurezor::chart
