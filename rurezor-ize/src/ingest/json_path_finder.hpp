#pragma once
// Follows a dotted path through a JSON document as its parse events come,
// holding only the value the path reaches (an array by its bytes instead).

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/checked_file_stream.hpp"
#include "ingest/request.hpp"
#include "platform/mcp/json_builder.hpp"
#include "schema/inference.hpp"

namespace rurezor::ingest {

// One dotted segment of a path: an array index when it is all digits.
struct Segment {
  std::string_view text;  // a view into the path
  std::optional<std::uint64_t> index;
};

// "expected array, found …" or "expected object, found …", as the segment
// asks.
std::string expected_kind(const Segment& segment, std::string_view found);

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
  bool string(std::string& v);
  bool binary(Json::binary_t&) { return true; }  // never met in JSON text

  bool start_object(std::size_t n) { return start(false, n); }
  bool start_array(std::size_t n) { return start(true, n); }
  bool end_object() { return end(false); }
  bool end_array() { return end(true); }

  bool key(std::string& k);

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex);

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
  std::optional<std::size_t> candidate();

  // The value at place `j` is known: the container before it on the path
  // (or the walk, for the document itself) keeps it, a later key of the
  // same name replacing it.
  void deliver(std::size_t j, Reached reached);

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

  bool forward_scalar(Json value);

  bool start(bool array, std::size_t n);

  bool end(bool array);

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

}  // namespace rurezor::ingest
