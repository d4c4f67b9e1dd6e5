#include "ingest/json_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <istream>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ingest/checked_file_stream.hpp"
#include "ingest/parse_workers.hpp"
#include "platform/text/utf8.hpp"
#include "schema/inference.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;

bool json_white_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Records read ahead are parsed on the shared workers only once this many
// bytes of them are held: a small input is parsed where it is read.
constexpr std::size_t kParallelBytes = std::size_t{64} << 10;
// Bytes of records read ahead at a time: enough for every worker to take
// several parts, few enough that the records' trees (several times their
// text) stay a small part of a session's memory.
constexpr std::size_t kAheadBytes = std::size_t{512} << 10;
// Records a worker takes at a time.
constexpr std::size_t kRecordsAPart = 64;

// Where a scan for an element's end stands between reads.
struct EndScan {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
};

// Scans `h` from `at` for the end of the element whose first byte is
// `first`: true with `at` one past it (at the byte that ends a scalar), or
// false with `at` at the end of `h` and `scan` kept for more bytes. Local
// copies of the state keep the loop in registers.
bool scan_element_end(std::string_view h, char first, std::size_t& at, EndScan& scan) noexcept {
  const char* const p = h.data();
  const std::size_t n = h.size();
  std::size_t i = at;
  if (first != '{' && first != '[' && first != '"') {
    for (; i < n; ++i) {
      const char c = p[i];
      if (json_white_space(c) || c == ',' || c == ']' || c == '}' || c == '{' || c == '[' ||
          c == '"') {
        at = i;
        return true;
      }
    }
    at = n;
    return false;
  }
  std::size_t depth = scan.depth;
  bool in_string = scan.in_string;
  bool escaped = scan.escaped;
  while (i < n) {
    if (escaped) {
      escaped = false;
      ++i;
      continue;
    }
#if defined(__SSE2__)
    // Sixteen bytes at a time up to the next byte that matters: a quote or
    // a backslash in a string, a quote or a bracket outside one.
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i hits = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
      if (in_string) {
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      } else {
        // '[' and '{', and ']' and '}', differ only in the bit 0x20.
        const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(folded, _mm_set1_epi8('{')));
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
      }
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    const char c = p[i++];
    if (in_string) {
      if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) {
          at = i;
          return true;
        }
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      at = i;
      return true;
    }
  }
  scan = {depth, in_string, escaped};
  at = n;
  return false;
}

// A fault of the reader of one element, whose lines and columns count from
// the element's first byte, told from the start of the input instead.
std::string rebased(std::string fault, std::size_t line, std::size_t column) {
  constexpr std::string_view kLine = "at line ";
  constexpr std::string_view kColumn = ", column ";
  const auto at = fault.find(kLine);
  if (at == std::string::npos) return fault;
  const char* const begin = fault.data();
  const char* const end = begin + fault.size();
  std::size_t l = 0;
  std::size_t c = 0;
  const char* p = begin + at + kLine.size();
  auto r = std::from_chars(p, end, l);
  if (r.ec != std::errc{} || std::string_view(r.ptr, end).substr(0, kColumn.size()) != kColumn)
    return fault;
  r = std::from_chars(r.ptr + kColumn.size(), end, c);
  if (r.ec != std::errc{}) return fault;
  const auto stop = static_cast<std::size_t>(r.ptr - begin);
  if (l == 1) c += column - 1;
  l += line - 1;
  fault.replace(at, stop - at, fmt::format("at line {}, column {}", l, c));
  return fault;
}

std::string token_of(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
    return fmt::format("byte 0x{:02X}", static_cast<unsigned char>(c));
  return fmt::format("'{}'", c);
}

// The keys of a document's top object, and of the objects directly under it,
// whose value is an array whose first element is an object.
class RecordArrayFinder final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (open_.empty()) top_is_object_ = true;
    if (pending_) found_.push_back(*std::exchange(pending_, std::nullopt));
    open_.push_back({true, child_path()});
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    pending_.reset();
    const std::string path = child_path();
    open_.push_back({false, {}});
    // An array straight under the top object or one of its objects.
    if (!path.empty() && open_.size() <= 3) pending_ = path;
    return true;
  }
  bool end_array() override {
    pending_.reset();
    open_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    if (open_.size() == 1) keys_.push_back(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  [[nodiscard]] bool top_is_object() const noexcept { return top_is_object_; }
  [[nodiscard]] const std::vector<std::string>& found() const noexcept { return found_; }
  [[nodiscard]] const std::vector<std::string>& keys() const noexcept { return keys_; }

 private:
  struct Open {
    bool object;
    std::string path;  // its key from the top ("a", "a.b"); empty for the top
  };
  bool value() {
    pending_.reset();
    return true;
  }
  // The path of the value under the current key, when it is one we name: a
  // member of the top object or of an object directly under it.
  std::string child_path() const {
    if (open_.empty() || !open_.back().object || open_.size() > 2) return {};
    if (open_.size() == 1) return key_;
    if (!open_.front().object) return {};
    return open_.back().path + "." + key_;
  }

  std::vector<Open> open_;
  std::string key_;
  std::optional<std::string> pending_;
  std::vector<std::string> found_;
  std::vector<std::string> keys_;  // the top object's
  bool top_is_object_ = false;
};

// The same paths and keys of an object already read.
void find_record_arrays(const Json& object, std::vector<std::string>& found,
                        std::vector<std::string>& keys) {
  const auto holds_records = [](const Json& v) {
    return v.is_array() && !v.empty() && v.front().is_object();
  };
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
    if (holds_records(value)) {
      found.push_back(key);
    } else if (value.is_object()) {
      for (const auto& [inner, item] : value.items())
        if (holds_records(item)) found.push_back(key + "." + inner);
    }
  }
}

// Names quoted and joined, the first ten of them.
std::string quoted_names(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 10;
  std::string named;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i)
    named += fmt::format("{}'{}'", i == 0 ? "" : ", ", names[i]);
  if (names.size() > kShown) named += fmt::format(" and {} more", names.size() - kShown);
  return named;
}

McpError one_object_error_naming(std::vector<std::string> paths,
                                 const std::vector<std::string>& keys, OneObjectSource source) {
  // The top object's own keys first: a key under one of them (a table's
  // schema fields) is less likely the records.
  std::stable_partition(paths.begin(), paths.end(),
                        [](const std::string& p) { return p.find('.') == std::string::npos; });
  const bool file = source == OneObjectSource::File;
  const std::string_view what =
      file ? "The file is one JSON object, not an array of records or JSON Lines"
           : "The data is one JSON object, not an array of records";
  if (paths.empty()) {
    std::string message = fmt::format("{}, and none of its keys holds an array of objects", what);
    if (!keys.empty()) message += fmt::format("; its keys: {}", quoted_names(keys));
    return McpError::make(ErrorCode::SchemaMismatch, std::move(message))
        .with_suggestion(fmt::format(
            "Write the records as a JSON array of objects{} (pandas: to_json(orient='records'){}; "
            "the orients split, columns, index and table write one object){}",
            file ? " or as JSON Lines" : "", file ? ", with lines=True for JSON Lines" : "",
            file ? ", or point json_extract_path at the array of records inside it" : ""));
  }
  return McpError::make(
             ErrorCode::SchemaMismatch,
             fmt::format("{}; keys holding arrays of objects: {}", what, quoted_names(paths)))
      .with_suggestion(
          file ? fmt::format("Load the records with json_extract_path, for example "
                             "\"json_extract_path\": \"{}\"",
                             paths.front())
               : fmt::format("Send the array of records itself as the data: the array under '{}'",
                             paths.front()));
}

template <class Input>
std::optional<McpError> one_object_error_of(Input&& input) {
  RecordArrayFinder finder;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(std::forward<Input>(input), &finder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!parsed || !finder.top_is_object()) return std::nullopt;
  return one_object_error_naming(finder.found(), finder.keys(), OneObjectSource::File);
}

// Whether a record read alone from a one-line text is rather a document: an
// object whose every member is an array or an object, as the one-object
// forms of a table (pandas' split, columns, index and table orients) are.
bool document_like(const Json& value) {
  if (!value.is_object() || value.empty()) return false;
  return std::all_of(value.begin(), value.end(),
                     [](const Json& member) { return member.is_object() || member.is_array(); });
}

}  // namespace

McpError one_json_object_error(const Json& object, OneObjectSource source) {
  std::vector<std::string> found;
  std::vector<std::string> keys;
  find_record_arrays(object, found, keys);
  return one_object_error_naming(found, keys, source);
}

std::optional<McpError> one_json_object_error(std::string_view text) {
  // A byte order mark is no JSON, as the records' own parser reads it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return one_object_error_of(text);
}

std::optional<McpError> JsonRecordReader::one_object_fault() {
  if (!window_) return one_json_object_error(text_);
  if (!window_->rewind()) return std::nullopt;
  CheckedFileStream stream(*window_);
  std::istream in(&stream);
  auto found = one_object_error_of(in);
  // Text that is not UTF-8 anywhere is the file's answer, which the reader
  // gives once it has read the file through.
  if (stream.fault()) found.reset();
  // Read again from the start, as a reader that stopped at the first line
  // would: the fault then judges the whole file.
  if (!found) (void)window_->rewind();
  return found;
}

Expected<JsonRecordReader> JsonRecordReader::open(const std::filesystem::path& file,
                                                  schema::JsonReadOptions elements,
                                                  std::string_view shown) {
  auto window = TextFileWindow::open(file, shown);
  if (!window) return std::unexpected(cannot_read_file(window.error()));
  JsonRecordReader reader;
  reader.window_.emplace(std::move(*window));
  reader.elements_ = elements;
  if (auto detected = reader.detect(); !detected) return std::unexpected(detected.error());
  return reader;
}

Expected<JsonRecordReader> JsonRecordReader::open_part(const std::filesystem::path& file,
                                                       std::uint64_t begin, std::uint64_t end,
                                                       schema::JsonReadOptions elements,
                                                       std::string_view shown) {
  auto window = TextFileWindow::open(file, shown);
  if (!window) return std::unexpected(cannot_read_file(window.error()));
  if (auto narrowed = window->narrow(begin, end); !narrowed)
    return std::unexpected(cannot_read_file(narrowed.error()));
  JsonRecordReader reader;
  reader.window_.emplace(std::move(*window));
  reader.elements_ = elements;
  if (auto detected = reader.detect(); !detected) return std::unexpected(detected.error());
  return reader;
}

JsonRecordReader JsonRecordReader::over_text(std::string_view text,
                                             schema::JsonReadOptions elements) {
  JsonRecordReader reader;
  reader.text_ = text;
  reader.elements_ = elements;
  (void)reader.detect();  // nothing to read: it cannot fail
  return reader;
}

std::string_view JsonRecordReader::held() const noexcept {
  if (window_) return window_->text();
  return text_.substr(dropped_);
}

Expected<bool> JsonRecordReader::more() {
  if (!window_) return false;
  for (;;) {
    if (window_->at_end()) return false;
    const std::size_t before = window_->text().size();
    if (auto filled = window_->fill(kChunk); !filled)
      return std::unexpected(cannot_read_file(filled.error()));
    if (window_->text().size() > before) return true;
  }
}

Expected<void> JsonRecordReader::compact(bool always) {
  if (!always && pos_ < kChunk) return {};
  const std::size_t n = pos_;
  if (array_) {
    (void)locate(n);
    counted_ -= n;
    line_start_ -= static_cast<std::ptrdiff_t>(n);
  }
  if (window_) {
    if (auto consumed = window_->consume(n); !consumed)
      return std::unexpected(cannot_read_file(consumed.error()));
  } else {
    dropped_ += n;
  }
  base_ += n;
  pos_ = 0;
  scan_at_ = scan_at_ > n ? scan_at_ - n : 0;
  return {};
}

Expected<void> JsonRecordReader::detect() {
  for (;;) {
    const std::string_view h = held();
    const std::string_view lead = platform::utf8::trim_white_space(h);
    // A character cut by the end of what is held is looked at whole.
    const bool whole =
        !lead.empty() && static_cast<std::size_t>(lead.data() - h.data()) + 4 <= h.size();
    if (whole || (!lead.empty() && (!window_ || window_->at_end()))) {
      array_ = lead.front() == '[';
      return {};
    }
    auto read = more();
    if (!read) return std::unexpected(read.error());
    if (!*read) {
      array_ = !lead.empty() && lead.front() == '[';
      return {};
    }
  }
}

std::pair<std::size_t, std::size_t> JsonRecordReader::locate(std::size_t at) {
  const std::string_view h = held();
  for (std::size_t i = counted_; i < at; ++i) {
    const void* lf = std::memchr(h.data() + i, '\n', at - i);
    if (lf == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(lf) - h.data());
    ++line_;
    line_start_ = static_cast<std::ptrdiff_t>(i + 1);
  }
  counted_ = std::max(counted_, at);
  return {line_, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) - line_start_ + 1)};
}

std::optional<McpError> JsonRecordReader::unreadable_rest() {
  if (!window_) return std::nullopt;
  if (auto drained = window_->drain(kChunk); !drained) return cannot_read_file(drained.error());
  return std::nullopt;
}

McpError JsonRecordReader::fault(McpError reading) {
  state_ = State::Done;
  if (auto bad = unreadable_rest()) return std::move(*bad);
  return reading;
}

McpError JsonRecordReader::array_fault(std::size_t at, std::string_view what) {
  const auto [line, column] = locate(at);
  return fault(schema::invalid_json_array(fmt::format(
      "parse error at line {}, column {}: syntax error while parsing {}", line, column, what)));
}

Expected<std::optional<Json>> JsonRecordReader::next() {
  if (array_) return next_element();
  return next_line();
}

Expected<void> JsonRecordReader::rewind() {
  const bool was_array = array_;
  if (window_) {
    if (auto back = window_->rewind(); !back)
      return std::unexpected(cannot_read_file(back.error()));
  }
  dropped_ = 0;
  base_ = 0;
  ahead_.clear();
  ahead_next_ = 0;
  given_counted_ = false;
  given_part_.reset();
  state_ = State::Start;
  pos_ = 0;
  records_ = 0;
  line_number_ = 0;
  counted_ = 0;
  line_ = 1;
  line_start_ = 0;
  scan_at_ = 0;
  scanning_ = false;
  lone_object_.reset();
  if (auto detected = detect(); !detected) return std::unexpected(detected.error());
  if (array_ != was_array)
    return std::unexpected(
        McpError::make(ErrorCode::InternalError, "The file changed while it was being loaded"));
  return {};
}

Expected<std::optional<std::size_t>> JsonRecordReader::element_end() {
  if (!scanning_) {
    scanning_ = true;
    scan_at_ = pos_;
    scan_depth_ = 0;
    scan_in_string_ = false;
    scan_escaped_ = false;
  }
  for (;;) {
    const std::string_view h = held();
    const char first = h[pos_];
    EndScan scan{scan_depth_, scan_in_string_, scan_escaped_};
    const bool found = scan_element_end(h, first, scan_at_, scan);
    scan_depth_ = scan.depth;
    scan_in_string_ = scan.in_string;
    scan_escaped_ = scan.escaped;
    if (found) {
      scanning_ = false;
      return scan_at_;
    }
    auto read = more();
    if (!read) return std::unexpected(read.error());
    if (!*read) {
      scanning_ = false;
      if (first != '{' && first != '[' && first != '"') return h.size();
      return std::optional<std::size_t>{};
    }
  }
}

void JsonRecordReader::read_ahead_elements(std::size_t from) {
  ahead_.clear();
  ahead_next_ = 0;
  const std::string_view h = held();
  std::size_t p = from;
  std::size_t bytes = 0;
  while (p < h.size() && bytes < kAheadBytes) {
    const char first = h[p];
    if (first == ']' || first == ',') break;
    EndScan scan;
    std::size_t end = p;
    if (!scan_element_end(h, first, end, scan)) break;
    ahead_.push_back({base_ + p, end - p, std::nullopt, false, nullptr});
    bytes += end - p;
    p = end;
    while (p < h.size() && json_white_space(h[p])) ++p;
    if (p >= h.size() || h[p] != ',') break;
    ++p;
    while (p < h.size() && json_white_space(h[p])) ++p;
  }
  parse_ahead(h, false);
}

void JsonRecordReader::read_ahead_lines(std::size_t from) {
  ahead_.clear();
  ahead_next_ = 0;
  const std::string_view h = held();
  std::size_t p = from;
  std::size_t bytes = 0;
  while (p < h.size() && bytes < kAheadBytes) {
    const void* found = std::memchr(h.data() + p, '\n', h.size() - p);
    if (found == nullptr) break;
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - h.data());
    std::string_view line = h.substr(p, lf - p);
    if (line.ends_with('\r')) line.remove_suffix(1);
    p = lf + 1;
    line = platform::utf8::trim_white_space(line);
    if (line.empty()) continue;
    ahead_.push_back({base_ + static_cast<std::size_t>(line.data() - h.data()), line.size(),
                      std::nullopt, false, nullptr});
    bytes += line.size();
  }
  parse_ahead(h, true);
}

void JsonRecordReader::parse_ahead(std::string_view held, bool lines) {
  const schema::JsonReadOptions options =
      lines ? schema::JsonReadOptions{.keep_number_text = elements_.keep_number_text} : elements_;
  std::size_t bytes = 0;
  for (const auto& a : ahead_) bytes += a.size;
  const bool first_read = records_ == 0;
  const auto parse = [&](std::size_t part) {
    const std::size_t last = std::min(ahead_.size(), (part + 1) * kRecordsAPart);
    for (std::size_t i = part * kRecordsAPart; i < last; ++i) {
      Ahead& a = ahead_[i];
      try {
        a.value = schema::parse_json(held.substr(a.at - base_, a.size), options);
      } catch (...) {
        // Out of memory: left unparsed, so that the record's own read meets
        // it where it always did.
        a.value.reset();
      }
    }
    // The input's first record stays whole: a lone first line is judged
    // as a document once the input ends.
    if (!counter_ || (part == 0 && first_read)) return;
    std::vector<Json*> records;
    records.reserve(last - part * kRecordsAPart);
    for (std::size_t i = part * kRecordsAPart; i < last; ++i) {
      Ahead& a = ahead_[i];
      if (!a.value || !*a.value) break;
      records.push_back(&**a.value);
    }
    if (records.empty()) return;
    std::shared_ptr<JsonScanPart> counted;
    try {
      counted = counter_(records);
    } catch (...) {
      // Out of memory: the records are counted as they are given instead.
      return;
    }
    if (!counted) return;
    for (std::size_t i = 0; i < records.size(); ++i)
      ahead_[part * kRecordsAPart + i].counted = true;
    ahead_[part * kRecordsAPart].part = std::move(counted);
  };
  const std::size_t parts = (ahead_.size() + kRecordsAPart - 1) / kRecordsAPart;
  if (bytes < kParallelBytes || parts < 2) {
    for (std::size_t part = 0; part < parts; ++part) parse(part);
    return;
  }
  ParseWorkers::shared().run(parts, parse);
}

std::optional<std::expected<Json, schema::JsonFault>> JsonRecordReader::take_ahead(
    std::size_t at, std::size_t size) {
  if (ahead_next_ < ahead_.size()) {
    Ahead& a = ahead_[ahead_next_];
    if (a.at == base_ + at && (size == std::string_view::npos || a.size == size) && a.value) {
      ++ahead_next_;
      given_counted_ = a.counted;
      given_part_ = std::move(a.part);
      return std::move(a.value);
    }
  }
  given_counted_ = false;
  given_part_.reset();
  ahead_.clear();
  ahead_next_ = 0;
  return std::nullopt;
}

Expected<std::optional<Json>> JsonRecordReader::next_element() {
  for (;;) {
    if (state_ == State::Done) return std::optional<Json>{};
    if (state_ == State::Start) {
      const std::string_view h = held();
      const std::size_t open = h.find('[');
      for (std::size_t i = 0; i < open; ++i) {
        if (!json_white_space(h[i])) {
          auto parsed = schema::parse_json(h.substr(0, open + 1));
          return std::unexpected(
              fault(parsed ? schema::invalid_json_array("unexpected text before the array")
                           : schema::invalid_json_array(parsed.error())));
        }
      }
      pos_ = open + 1;
      state_ = State::FirstElement;
      continue;
    }
    // White space up to the next token, reading on as needed.
    for (;;) {
      if (auto dropped = compact(false); !dropped) return std::unexpected(dropped.error());
      const std::string_view h = held();
      while (pos_ < h.size() && json_white_space(h[pos_])) ++pos_;
      if (pos_ < h.size()) break;
      auto read = more();
      if (!read) return std::unexpected(read.error());
      if (!*read) {
        if (state_ == State::Done) return std::optional<Json>{};
        return std::unexpected(array_fault(
            pos_, state_ == State::AfterElement
                      ? "array - unexpected end of input; expected ']'"
                      : "value - unexpected end of input; expected '[', '{', or a literal"));
      }
    }
    const char c = held()[pos_];
    if (state_ == State::AfterElement) {
      if (c == ',') {
        ++pos_;
        state_ = State::Element;
        continue;
      }
      if (c != ']')
        return std::unexpected(
            array_fault(pos_, fmt::format("array - unexpected {}; expected ']'", token_of(c))));
      ++pos_;
      state_ = State::Done;
      // Only white space may follow, to the end of the input.
      for (;;) {
        const std::string_view h = held();
        while (pos_ < h.size() && json_white_space(h[pos_])) ++pos_;
        if (pos_ < h.size())
          return std::unexpected(array_fault(
              pos_,
              fmt::format("value - unexpected {}; expected end of input", token_of(h[pos_]))));
        if (auto dropped = compact(true); !dropped) return std::unexpected(dropped.error());
        auto read = more();
        if (!read) return std::unexpected(read.error());
        if (!*read) return std::optional<Json>{};
      }
    }
    if (c == ']') {
      if (state_ == State::FirstElement) {
        // The empty array: the same end as after its last element.
        state_ = State::AfterElement;
        continue;
      }
      return std::unexpected(
          array_fault(pos_, "value - unexpected ']'; expected '[', '{', or a literal"));
    }
    const auto [line, column] = locate(pos_);
    // The next element's text and parse come from those read ahead when
    // they are there: the scan for its end and its parse were done already.
    if (ahead_next_ >= ahead_.size()) read_ahead_elements(pos_);
    std::optional<std::size_t> size;
    if (ahead_next_ < ahead_.size()) size = ahead_[ahead_next_].size;
    auto ahead = take_ahead(pos_, std::string_view::npos);
    Expected<std::optional<std::size_t>> end = std::optional<std::size_t>{};
    std::expected<Json, schema::JsonFault> value;
    if (ahead) {
      end = std::optional<std::size_t>{pos_ + *size};
      value = std::move(*ahead);
    } else {
      end = element_end();
      if (!end) return std::unexpected(end.error());
      const std::string_view h = held();
      const std::string_view element = *end ? h.substr(pos_, **end - pos_) : h.substr(pos_);
      value = schema::parse_json(element, elements_);
    }
    const std::string_view h = held();
    if (!value) {
      schema::JsonFault reading = std::move(value).error();
      reading.text = rebased(std::move(reading.text), line, column);
      return std::unexpected(fault(schema::invalid_json_array(reading)));
    }
    if (!*end)
      return std::unexpected(
          array_fault(h.size(), "array - unexpected end of input; expected ']'"));
    pos_ = **end;
    state_ = State::AfterElement;
    ++records_;
    return std::optional<Json>(std::move(*value));
  }
}

Expected<std::optional<Json>> JsonRecordReader::next_line() {
  for (;;) {
    if (state_ == State::Done) return std::optional<Json>{};
    if (auto dropped = compact(false); !dropped) return std::unexpected(dropped.error());
    std::string_view h = held();
    if (pos_ >= h.size()) {
      auto read = more();
      if (!read) return std::unexpected(read.error());
      if (*read) continue;
      if (records_ == 0)
        return std::unexpected(
            fault(McpError::make(ErrorCode::EmptyData, "JSON/JSONL file contained no records")));
      if (auto dropped = compact(true); !dropped) return std::unexpected(dropped.error());
      state_ = State::Done;
      // One line that holds a document rather than a record: the answer
      // the same object written over several lines gets.
      if (records_ == 1 && lone_object_) return std::unexpected(std::move(*lone_object_));
      return std::optional<Json>{};
    }
    const std::size_t line_start = pos_;
    const std::size_t lf = h.find('\n', std::max(scan_at_, pos_));
    std::string_view line;
    if (lf == std::string_view::npos) {
      scan_at_ = h.size();
      auto read = more();
      if (!read) return std::unexpected(read.error());
      if (*read) continue;
      h = held();
      line = h.substr(pos_);
      pos_ = h.size();
    } else {
      line = h.substr(pos_, lf - pos_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos_ = lf + 1;
    }
    scan_at_ = pos_;
    ++line_number_;
    line = platform::utf8::trim_white_space(line);
    if (line.empty()) continue;
    const auto at = static_cast<std::size_t>(line.data() - h.data());
    if (ahead_next_ >= ahead_.size()) read_ahead_lines(line_start);
    auto ahead = take_ahead(at, line.size());
    auto value = ahead ? std::move(*ahead)
                       : schema::parse_json(line, {.keep_number_text = elements_.keep_number_text});
    if (!value) {
      if (records_ == 0 && line.starts_with('{'))
        if (auto object = one_object_fault()) {
          state_ = State::Done;
          return std::unexpected(std::move(*object));
        }
      return std::unexpected(fault(schema::with_json_fault_advice(
          McpError::make(ErrorCode::SchemaMismatch, fmt::format("Invalid JSON on line {}: {}",
                                                                line_number_, value.error().text)),
          value.error().kind)));
    }
    ++records_;
    if (records_ == 1 && document_like(*value))
      lone_object_ = one_json_object_error(*value, OneObjectSource::File);
    else
      lone_object_.reset();
    return std::optional<Json>(std::move(*value));
  }
}

// What one part of the records found, counted on the thread that parsed
// them and merged in the records' order.
struct JsonScanPart {
  schema::JsonRecordsInference inference;
  engine::JsonBatches::Landing landing;
  std::optional<McpError> read_back;
};

namespace {

// What the records seen so far found.
struct ScanState {
  schema::JsonRecordsInference inference;
  std::optional<McpError> read_back;
  std::optional<McpError> inferred;
};

void scan_record(const Json& value, bool lines, schema::JsonReadOptions elements, ScanState& state,
                 engine::JsonBatches::Landing& landing) {
  // Lines are read as values of their own; as elements of their array
  // they are one level in, read with the elements' options.
  if (lines && !state.read_back) {
    if (auto fault = schema::fault_when_read_back(value, elements))
      state.read_back = schema::invalid_json_array(*fault);
  }
  if (!state.inferred) {
    if (auto added = state.inference.add(value); !added) state.inferred = std::move(added).error();
  }
  landing.add(value);
}

// A part counted where it was parsed, its records let go there. A part
// holding a record the inference refuses is left to be counted one record
// at a time in order, so that the refusal names the record's place in the
// whole input.
std::shared_ptr<JsonScanPart> count_part(std::vector<Json*>& records, bool lines,
                                         schema::JsonReadOptions elements) {
  auto part = std::make_shared<JsonScanPart>();
  for (const Json* value : records) {
    if (lines && !part->read_back) {
      if (auto fault = schema::fault_when_read_back(*value, elements))
        part->read_back = schema::invalid_json_array(*fault);
    }
    if (!part->inference.add(*value)) return nullptr;
    part->landing.add(*value);
  }
  for (Json* value : records) {
    schema::release_json(*value);
    *value = nullptr;
  }
  return part;
}

void merge_part(JsonScanPart& part, ScanState& state, engine::JsonBatches::Landing& landing) {
  if (!state.read_back && part.read_back) state.read_back = std::move(part.read_back);
  if (!state.inferred) state.inference.merge(part.inference);
  landing.merge(part.landing);
}

}  // namespace

Expected<std::shared_ptr<JsonScan>> scan_json_records(JsonRecordReader reader) {
  auto scan = std::make_shared<JsonScan>(std::move(reader));
  scan->started = std::chrono::steady_clock::now();
  const bool lines = !scan->reader.is_array();
  const schema::JsonReadOptions elements = scan->reader.element_options();
  ScanState state;
  {
    // The records are counted where they are parsed, a part at a time, and
    // never kept: only the parts' summaries come here, in order.
    JsonRecordReader& records = scan->reader;
    records.count_parts(
        [lines, elements](std::vector<Json*>& part) { return count_part(part, lines, elements); });
    struct StopCounting {
      JsonRecordReader& reader;
      ~StopCounting() { reader.count_parts(nullptr); }
    } stop{records};
    for (;;) {
      auto record = records.next();
      if (!record) return std::unexpected(std::move(record).error());
      if (!*record) break;
      if (records.given_counted()) {
        if (auto part = records.take_given_part()) merge_part(*part, state, *scan->landing);
        continue;
      }
      scan_record(**record, lines, elements, state, *scan->landing);
    }
  }
  scan->records = scan->reader.records();
  if (state.read_back) {
    scan->fault = std::move(state.read_back);
  } else if (state.inferred) {
    scan->fault = std::move(state.inferred);
  } else {
    auto columns = state.inference.finish();
    if (!columns)
      scan->fault = std::move(columns).error();
    else
      scan->columns = std::move(*columns);
  }
  return scan;
}

}  // namespace rurezor::ingest
