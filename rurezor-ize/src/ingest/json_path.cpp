/*
 * Resolves a dotted path such as `data.items.0` in a JSON document and gives the value there as
 * compact text. Text in memory is parsed whole and then walked; a file is instead streamed through
 * `PathFinder`, whose outcome decides what is left to do. An array is answered by its byte range,
 * while a plain value, or a string met before the path ended, is finished by the same `walk` the
 * in-memory route uses, so both unwrap strings alike. Segments are views into the path, which must
 * outlive them.
 */
#include "ingest/json_path.hpp"

#include <fmt/format.h>

#include <charconv>
#include <istream>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "ingest/checked_file_stream.hpp"
#include "ingest/json_path_finder.hpp"
#include "schema/inference.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;

// Text that cannot be an index makes the segment an object key rather than an error: `+3` gives 3
// and `007` gives 7, but `-1`, a lone `+` and a number too big for 64 bits give nothing.
std::optional<std::uint64_t> index_segment(std::string_view segment) {
  if (segment.starts_with('+')) segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  for (char c : segment)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), v);
  if (ec != std::errc{} || end != segment.data() + segment.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so the result has at least one segment: an empty path gives one empty
// key, and `a..0` gives `a`, an empty key and index 0.
std::vector<Segment> split_path(std::string_view path) {
  std::vector<Segment> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = path.find('.', start);
    const std::string_view text =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out.push_back({text, index_segment(text)});
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

McpError not_json(std::string_view fault) {
  return McpError::make(ErrorCode::SchemaMismatch,
                        fmt::format("json_extract_path: file is not valid JSON: {}", fault));
}

// A fault at segment `at`, named with the segments walked before it (they
// are contiguous in the path, dots included).
McpError segment_fault(std::string_view path, std::span<const Segment> segments, std::size_t at,
                       std::string_view what) {
  // With `a.b.c` and `at` 2, the last walked segment `b` starts at offset 2 and is 1 long, so the
  // prefix is the first 3 characters, `a.b`. At segment 0 it stays empty.
  std::string_view prefix;
  if (at > 0) {
    const Segment& last = segments[at - 1];
    prefix =
        path.substr(0, static_cast<std::size_t>(last.text.data() - path.data()) + last.text.size());
  }
  return McpError::make(ErrorCode::SchemaMismatch,
                        fmt::format("json_extract_path '{}': at segment '{}' (after '{}'): {}",
                                    path, segments[at].text, prefix, what));
}

// The walk from segment `from` on, over a value held in memory; a value
// that is a string is read as the JSON it holds, before each segment and,
// when it reads, at the end.
Expected<Json> walk(Json current, std::string_view path, std::span<const Segment> segments,
                    std::size_t from) {
  for (std::size_t k = from; k < segments.size(); ++k) {
    const Segment& segment = segments[k];
    auto fail = [&](std::string_view what) {
      return std::unexpected(segment_fault(path, segments, k, what));
    };
    // One layer is unwrapped per step: a string whose JSON is again a string fails the kind check
    // below.
    if (current.is_string()) {
      auto inner = schema::parse_json(current.get_ref<const std::string&>());
      if (!inner) return fail("value is a string but not valid JSON");
      current = std::move(*inner);
    }
    if (segment.index) {
      if (!current.is_array()) return fail(expected_kind(segment, schema::json_kind_name(current)));
      if (*segment.index >= current.size())
        return fail(fmt::format("array index {} out of bounds (length {})", *segment.index,
                                current.size()));
      // The child lives inside `current`, so it is moved out before the assignment destroys its
      // parent.
      Json next = std::move(current[static_cast<std::size_t>(*segment.index)]);
      current = std::move(next);
    } else {
      if (!current.is_object())
        return fail(expected_kind(segment, schema::json_kind_name(current)));
      const auto it = current.find(std::string(segment.text));
      if (it == current.end()) return fail("key not found in object");
      Json next = std::move(*it);
      current = std::move(next);
    }
  }
  // Here a string that does not parse is no fault: `[1,2]` held in a string becomes an array and
  // `12` a number, while `hello` stays a string.
  if (current.is_string()) {
    if (auto inner = schema::parse_json(current.get_ref<const std::string&>()))
      current = std::move(*inner);
  }
  return current;
}

Expected<std::string> compact_text(const Json& value) {
  try {
    return value.dump();
  } catch (const std::bad_alloc&) {
    // Running out of memory is passed on, not reported as a serialization fault. What is reported
    // includes the library's exception for strings that are not valid UTF-8.
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(McpError::make(
        ErrorCode::InternalError,
        fmt::format("json_extract_path: failed to serialize extracted value: {}", e.what())));
  }
}

}  // namespace

Expected<std::string> json_extract_path(std::string_view text, std::string_view path) {
  auto document = schema::parse_json(text);
  if (!document)
    return std::unexpected(
        schema::with_json_fault_advice(not_json(document.error().text), document.error().kind));
  const auto segments = split_path(path);
  auto value = walk(std::move(*document), path, segments, 0);
  if (!value) return std::unexpected(std::move(value).error());
  return compact_text(*value);
}

Expected<JsonPathValue> find_json_path(const std::filesystem::path& file, std::string_view shown,
                                       std::string_view path) {
  auto window = TextFileWindow::open(file, shown);
  if (!window) return std::unexpected(cannot_read_named_file(shown, window.error()));
  const auto segments = split_path(path);
  CheckedFileStream stream(*window);
  PathFinder finder(segments, stream);
  std::string fault;
  auto kind = schema::JsonFaultKind::Syntax;
  // The loaders' reader takes no byte order mark, which the library would skip.
  (void)stream.sgetc();
  if (stream.piece().starts_with("\xEF\xBB\xBF")) {
    auto mark = schema::byte_order_mark_fault();
    fault = std::move(mark.text);
    kind = mark.kind;
  } else if (!stream.fault()) {
    std::istream in(&stream);
    bool parsed = false;
    try {
      parsed = Json::sax_parse(in, &finder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      fault = e.what();
    }
    // A finder that stopped the parse, for example on nesting that is too deep, has its own text,
    // which is preferred to the general one.
    if (fault.empty() && (!parsed || finder.stopped()))
      fault = finder.fault().empty() ? std::string("invalid JSON") : finder.fault();
  }
  // A file that is not UTF-8 text anywhere is refused before it is judged as JSON.
  stream.drain();
  // Tested before `fault`, since a read that broke off can also look like a syntax error to the
  // parser.
  if (stream.fault()) return std::unexpected(cannot_read_named_file(shown, *stream.fault()));
  if (!fault.empty()) return std::unexpected(schema::with_json_fault_advice(not_json(fault), kind));
  auto& reached = finder.reached();
  if (!reached)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError, "json_extract_path: the document ended unread"));
  JsonPathValue out;
  switch (reached->how) {
    // A path fault is told only here, once the whole file has parsed as JSON, just as the
    // in-memory route parses everything before it walks.
    case Reached::How::Fault:
      return std::unexpected(segment_fault(path, segments, reached->segment, reached->text));
    case Reached::How::Array:
      out.array.emplace(reached->begin, reached->end);
      return out;
    case Reached::How::ThroughString:
    case Reached::How::Value: {
      // For path `a.b` where `a` holds the string `{"b":1}`, the walk resumes at segment 1 and
      // parses the string there. A plain value starts past the last segment, so just the final
      // unwrapping of a string is applied.
      const bool through = reached->how == Reached::How::ThroughString;
      auto value = walk(through ? Json(std::move(reached->text)) : std::move(reached->value), path,
                        segments, through ? reached->segment : segments.size());
      if (!value) return std::unexpected(std::move(value).error());
      auto text = compact_text(*value);
      if (!text) return std::unexpected(std::move(text).error());
      out.text = std::move(*text);
      return out;
    }
  }
  return out;
}

}  // namespace rurezor::ingest
