#include "ingest/json_path.hpp"

#include <fmt/format.h>

#include <charconv>
#include <istream>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "ingest/checked_file_stream.hpp"
#include "platform/mcp/json_builder.hpp"
#include "schema/inference.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;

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

struct Segment {
  std::string_view text;  // a view into the path
  std::optional<std::uint64_t> index;
};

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

std::string expected_kind(const Segment& segment, std::string_view found) {
  return fmt::format("expected {}, found {}", segment.index ? "array" : "object", found);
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
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(McpError::make(
        ErrorCode::InternalError,
        fmt::format("json_extract_path: failed to serialize extracted value: {}", e.what())));
  }
}

// What the walk along the path reached.
struct Reached {
  enum class How : std::uint8_t { Fault, ThroughString, Array, Value };
  How how = How::Fault;
  std::size_t segment = 0;  // Fault, ThroughString: the segment it happened at
  std::string text;         // Fault: what; ThroughString: the string's text
  Json value;               // Value
  std::uint64_t begin = 0;  // Array: its bytes in the file
  std::uint64_t end = 0;

  static Reached fault(std::size_t segment, std::string what) {
    Reached r;
    r.segment = segment;
    r.text = std::move(what);
    return r;
  }
  static Reached through_string(std::size_t segment, std::string text) {
    Reached r = fault(segment, std::move(text));
    r.how = How::ThroughString;
    return r;
  }
  static Reached array(std::uint64_t begin, std::uint64_t end) {
    Reached r;
    r.how = How::Array;
    r.begin = begin;
    r.end = end;
    return r;
  }
  static Reached value_of(Json value) {
    Reached r;
    r.how = How::Value;
    r.value = std::move(value);
    return r;
  }
};

// Receives the document's parse events, counts nesting as the loaders'
// reader does (the same limit and texts), and follows the path: for each
// container on it, the member or element that the next segment names. A
// key met twice is followed to its later value, as a document tree keeps
// it. Nothing of the document is held but the value reached (when it is not
// an array, which is known by its bytes instead) and a string on the way.
class PathFinder {
 public:
  PathFinder(std::span<const Segment> segments, const CheckedFileStream& stream)
      : segments_(segments), stream_(stream) {}

  bool null() {
    return scalar([] { return Json(nullptr); }, "null");
  }
  bool boolean(bool v) {
    return scalar([v] { return Json(v); }, "boolean");
  }
  bool number_integer(Json::number_integer_t v) {
    return scalar([v] { return Json(v); }, "number");
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return scalar([v] { return Json(v); }, "number");
  }
  bool number_float(Json::number_float_t v, const std::string& s) {
    if (building_) return builder_->number_float(v, s);
    return scalar([v] { return Json(v); }, "number");
  }
  bool string(std::string& v) {
    if (building_) return builder_->string(v);
    const auto j = candidate();
    if (!j) return true;
    if (*j == segments_.size()) {
      deliver(*j, Reached::value_of(Json(std::move(v))));
    } else {
      deliver(*j, Reached::through_string(*j, std::move(v)));
    }
    return true;
  }
  bool binary(Json::binary_t&) { return true; }  // never met in JSON text

  bool start_object(std::size_t n) { return start(false, n); }
  bool start_array(std::size_t n) { return start(true, n); }
  bool end_object() { return end(false); }
  bool end_array() { return end(true); }

  bool key(std::string& k) {
    if (building_) return builder_->key(k);
    if (!chain_.empty() && chain_.back().depth == depth_ && !chain_.back().array)
      chain_.back().key_matches = k == segments_[chain_.size() - 1].text;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (fault_.empty()) {
      std::string what = ex.what();
      // The library prefixes its texts with a bracketed id; the rest is the description.
      if (const auto close = what.find("] "); what.starts_with("[") && close != std::string::npos)
        what.erase(0, close + 2);
      fault_ = std::move(what);
    }
    return false;
  }

  [[nodiscard]] const std::string& fault() const noexcept { return fault_; }
  [[nodiscard]] bool stopped() const noexcept { return !fault_.empty(); }
  [[nodiscard]] std::optional<Reached>& reached() noexcept { return root_; }

 private:
  // A container on the path, open: the member or element its segment names
  // is looked for among its children.
  struct Level {
    Level(std::size_t d, bool a) : depth(d), array(a) {}
    std::size_t depth;  // the nesting inside it
    bool array;
    std::uint64_t count = 0;   // elements so far
    bool key_matches = false;  // the key just read is the segment's
    std::optional<Reached> found;
  };

  // The place on the path (0 for the document itself) of the value that
  // starts now, or none when it is off the path.
  std::optional<std::size_t> candidate() {
    if (!root_started_) {
      root_started_ = true;
      return 0;
    }
    if (chain_.empty() || final_depth_ != 0) return std::nullopt;
    Level& level = chain_.back();
    if (level.depth != depth_) return std::nullopt;
    const std::size_t k = chain_.size() - 1;
    if (level.array) {
      const std::uint64_t i = level.count++;
      if (i != *segments_[k].index) return std::nullopt;
    } else if (!std::exchange(level.key_matches, false)) {
      return std::nullopt;
    }
    return k + 1;
  }

  // The value at place `j` is known: the container before it on the path
  // (or the walk, for the document itself) keeps it, a later key of the
  // same name replacing it.
  void deliver(std::size_t j, Reached reached) {
    if (j == 0) {
      root_ = std::move(reached);
    } else {
      chain_[j - 1].found = std::move(reached);
    }
  }

  template <class Make>
  bool scalar(Make make, std::string_view kind) {
    if (building_) return forward_scalar(make());
    const auto j = candidate();
    if (!j) return true;
    if (*j == segments_.size()) {
      deliver(*j, Reached::value_of(make()));
    } else {
      deliver(*j, Reached::fault(*j, expected_kind(segments_[*j], kind)));
    }
    return true;
  }

  bool forward_scalar(Json value) {
    switch (value.type()) {
      case Json::value_t::null:
        return builder_->null();
      case Json::value_t::boolean:
        return builder_->boolean(value.get<bool>());
      case Json::value_t::number_integer:
        return builder_->number_integer(value.get<Json::number_integer_t>());
      case Json::value_t::number_unsigned:
        return builder_->number_unsigned(value.get<Json::number_unsigned_t>());
      default:
        return true;
    }
  }

  bool start(bool array, std::size_t n) {
    if (depth_ + 1 > schema::kMaxJsonDepth) {
      fault_ = fmt::format("nesting deeper than {} levels", schema::kMaxJsonDepth);
      return false;
    }
    if (building_) {
      ++depth_;
      return array ? builder_->start_array(n) : builder_->start_object(n);
    }
    const auto j = candidate();
    ++depth_;
    if (!j) return true;
    if (*j == segments_.size()) {
      final_depth_ = depth_;
      if (array) {
        // The parser has just taken the "[".
        final_begin_ = stream_.taken() - 1;
      } else {
        building_ = true;
        final_value_ = Json();
        builder_.emplace(final_value_);
        return builder_->start_object(n);
      }
      return true;
    }
    const Segment& segment = segments_[*j];
    if (segment.index.has_value() != array) {
      deliver(*j, Reached::fault(*j, expected_kind(segment, array ? "array" : "object")));
      return true;
    }
    chain_.push_back(Level(depth_, array));
    return true;
  }

  bool end(bool array) {
    const std::size_t depth = depth_--;
    if (building_) {
      const bool ok = array ? builder_->end_array() : builder_->end_object();
      if (depth == final_depth_) {
        building_ = false;
        final_depth_ = 0;
        builder_.reset();
        deliver(segments_.size(), Reached::value_of(std::move(final_value_)));
      }
      return ok;
    }
    if (final_depth_ != 0) {
      if (depth == final_depth_) {
        final_depth_ = 0;
        deliver(segments_.size(), Reached::array(final_begin_, stream_.taken()));
      }
      return true;
    }
    if (chain_.empty() || chain_.back().depth != depth) return true;
    Level level = std::move(chain_.back());
    chain_.pop_back();
    const std::size_t k = chain_.size();
    if (level.found) {
      deliver(k, std::move(*level.found));
    } else {
      const Segment& segment = segments_[k];
      deliver(k, Reached::fault(k, level.array ? fmt::format("array index {} out of bounds "
                                                             "(length {})",
                                                             *segment.index, level.count)
                                               : std::string("key not found in object")));
    }
    return true;
  }

  std::span<const Segment> segments_;
  const CheckedFileStream& stream_;
  std::size_t depth_ = 0;
  std::vector<Level> chain_;
  bool root_started_ = false;
  std::optional<Reached> root_;
  // The value at the end of the path while it is read: its nesting inside
  // (0 when none is open), and an object's document being built.
  std::size_t final_depth_ = 0;
  std::uint64_t final_begin_ = 0;
  bool building_ = false;
  Json final_value_;
  std::optional<platform::mcp::OrderedJsonBuilder> builder_;
  std::string fault_;
};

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
    if (fault.empty() && (!parsed || finder.stopped()))
      fault = finder.fault().empty() ? std::string("invalid JSON") : finder.fault();
  }
  // A file that is not UTF-8 text anywhere is refused before it is judged as JSON.
  stream.drain();
  if (stream.fault()) return std::unexpected(cannot_read_named_file(shown, *stream.fault()));
  if (!fault.empty()) return std::unexpected(schema::with_json_fault_advice(not_json(fault), kind));
  auto& reached = finder.reached();
  if (!reached)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError, "json_extract_path: the document ended unread"));
  JsonPathValue out;
  switch (reached->how) {
    case Reached::How::Fault:
      return std::unexpected(segment_fault(path, segments, reached->segment, reached->text));
    case Reached::How::Array:
      out.array.emplace(reached->begin, reached->end);
      return out;
    case Reached::How::ThroughString:
    case Reached::How::Value: {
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
