/*
 * Turns JSON text into an ordered document or a named fault. `parse_json` tries the fast reader
 * and falls back on the library's, whose events pass through `BoundedSax`: it counts nesting, can
 * refuse U+0000, and can store a number as its source text in a binary value with a subtype of its
 * own. The functions that name, print or test values recognise that binary form, so the subtype
 * ties them all together. `fault_when_read_back` applies the same depth and U+0000 rules to a
 * document already built.
 */
#include "schema/json_text.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "platform/mcp/json_builder.hpp"
#include "schema/json_plain_reader.hpp"

namespace rurezor::schema {
namespace {

using DomParser = platform::mcp::OrderedJsonBuilder;

// The subtype of a binary value that holds a number's source text.
constexpr std::uint8_t kNumberTextSubtype = 0x4E;

// Whether the JSON writer writes `value` back as `text`.
bool written_back_as(double value, std::string_view text) noexcept {
  // `to_chars` writes no terminating zero, so the length comes from the returned end. It writes a
  // short form that reads back to the same double: 1.50 comes out as 1.5 and 1e3 as 1000.0, so
  // neither equals its source, while 0.1 does.
  std::array<char, 64> buffer{};
  const char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())) == text;
}

constexpr std::string_view kNulFault =
    "a string or key holds the character U+0000, which is not accepted";

JsonFault nul_fault() {
  return {JsonFaultKind::Nul, std::string(kNulFault)};
}

JsonFault depth_fault() {
  return {JsonFaultKind::TooDeep, fmt::format("nesting deeper than {} levels", kMaxJsonDepth)};
}

// The library's error id for a number it cannot hold.
constexpr int kNumberOverflowId = 406;

bool holds_nul(const std::string& text) noexcept {
  // Searches the whole length of the string, so a U+0000 does not end the search as it would end a
  // C string.
  return text.find('\0') != std::string::npos;
}

// Forwards to the order-keeping builder, counting depth on the way and
// stopping the parse when it would go beyond the limit or meet a NUL.
class BoundedSax {
 public:
  // Counting starts at the levels already open around the text: with `options.depth` 1, the text
  // itself may open 127 levels, not 128.
  BoundedSax(Json& root, JsonReadOptions options)
      : dom_(root), options_(options), depth_(options.depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    // One level above the starting depth means directly inside the outermost container; deeper
    // numbers and a bare top-level number stay doubles. The library also reports integers too big
    // for 64 bits here, so 18446744073709551616 is kept as text, while integers that fit arrive
    // through the two integer events and lose no digits.
    if (options_.keep_number_text && depth_ == options_.depth + 1 && keeps_number_text(v, s)) {
      Json::binary_t text(std::vector<std::uint8_t>(s.begin(), s.end()), kNumberTextSubtype);
      return dom_.binary(text);
    }
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) {
    // Checked before forwarding, so a refused string never reaches the builder; returning false
    // ends the parse.
    if (has_nul(v)) return false;
    return dom_.string(v);
  }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    // The level is counted before the builder hears of the container, so none past the limit is
    // ever started.
    if (!enter()) return false;
    return dom_.start_object(n);
  }
  bool key(std::string& v) {
    if (has_nul(v)) return false;
    return dom_.key(v);
  }
  bool end_object() {
    // Undoes the count of `enter`, so that siblings start from the same depth and only real
    // nesting adds up.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    // Keeps the first fault: an earlier one is not overwritten. The text must end up non-empty,
    // because `stopped` takes an empty text to mean that no fault occurred.
    if (fault_.text.empty()) {
      std::string what = ex.what();
      // The library prefixes its texts with a bracketed id; the rest is the description.
      if (const auto close = what.find("] "); what.starts_with("[") && close != std::string::npos)
        what.erase(0, close + 2);
      // The kind comes from the exception's id, not its text: 1e400 is well-formed JSON but
      // overflows a double, and so gets advice of its own.
      fault_.kind =
          ex.id == kNumberOverflowId ? JsonFaultKind::NumberOutOfRange : JsonFaultKind::Syntax;
      fault_.text = std::move(what);
    }
    (void)position;
    (void)last_token;
    return false;
  }

  [[nodiscard]] const JsonFault& fault() const noexcept { return fault_; }
  [[nodiscard]] bool stopped() const noexcept { return !fault_.text.empty(); }

 private:
  bool enter() {
    // Level 128 is still accepted and level 129 refused. The count stays raised after a refusal,
    // so a handler serves one parse only.
    if (++depth_ > kMaxJsonDepth) {
      fault_ = depth_fault();
      return false;
    }
    return true;
  }
  bool has_nul(const std::string& v) {
    if (!options_.refuse_nul || !holds_nul(v)) return false;
    fault_ = nul_fault();
    return true;
  }

  DomParser dom_;
  JsonReadOptions options_;
  std::size_t depth_ = 0;
  JsonFault fault_;
};

// The first fault of `value` at `depth` levels of nesting, in the order a
// reader of its text would meet it.
std::optional<JsonFault> first_fault(const Json& value, std::size_t depth,
                                     JsonReadOptions options) {
  // Mirrors the checks of `BoundedSax` on a finished value; a change to the limits there must be
  // made here too.
  if (value.is_string()) {
    if (options.refuse_nul && holds_nul(value.get_ref<const std::string&>())) return nul_fault();
    return std::nullopt;
  }
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  // Tested before the members are visited, which also bounds this function's own recursion. An
  // empty container counts as a level too, as it does when parsed.
  if (depth + 1 > kMaxJsonDepth) return depth_fault();
  if (value.is_array()) {
    for (const auto& item : value)
      if (auto f = first_fault(item, depth + 1, options)) return f;
    return std::nullopt;
  }
  for (const auto& [key, item] : value.items()) {
    // The key comes before its value, as in the text, so the fault returned is the one a parse
    // would meet first.
    if (options.refuse_nul && holds_nul(key)) return nul_fault();
    if (auto f = first_fault(item, depth + 1, options)) return f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JsonFault> fault_when_read_back(const Json& value, JsonReadOptions options) {
  return first_fault(value, options.depth, options);
}

bool keeps_number_text(double value, std::string_view text) noexcept {
  return !written_back_as(value, text);
}

Json number_text_value(std::string_view text) {
  // Must keep the same layout as `BoundedSax::number_float`, bytes plus subtype, since
  // `is_number_text` and `number_text` read both.
  Json::binary_t bytes(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberTextSubtype);
  return Json(std::move(bytes));
}

std::expected<Json, JsonFault> parse_json(std::string_view text, JsonReadOptions options) {
  // An empty result here is no error; it only means that the library's reader must decide.
  if (auto read = read_plain_json(text, options)) return std::move(*read);
  return parse_json_with_library(text, options);
}

std::expected<Json, JsonFault> parse_json_with_library(std::string_view text,
                                                       JsonReadOptions options) {
  // The library would skip a byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(byte_order_mark_fault());
  Json root;
  BoundedSax sax(root, options);
  bool ok = false;
  try {
    // The last argument makes the parse strict: anything but white space after the value is a
    // fault, so `{} x` is refused.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         true);
  } catch (const std::bad_alloc&) {
    // Not a fault of the text: the call that asked for it ends as one that
    // ran out of memory.
    throw;
  } catch (const std::exception& e) {
    return std::unexpected(JsonFault{JsonFaultKind::Syntax, e.what()});
  }
  // A parse that failed without recording a fault still gets a text. In either case the partly
  // built `root` is dropped.
  if (!ok || sax.stopped()) {
    if (!sax.stopped()) return std::unexpected(JsonFault{JsonFaultKind::Syntax, "invalid JSON"});
    return std::unexpected(sax.fault());
  }
  return root;
}

JsonFault byte_order_mark_fault() {
  return {JsonFaultKind::ByteOrderMark,
          "the text starts with a UTF-8 byte-order mark (U+FEFF, the bytes EF BB BF), which JSON "
          "text may not hold"};
}

std::optional<std::string_view> json_fault_advice(JsonFaultKind kind) noexcept {
  switch (kind) {
    case JsonFaultKind::Syntax:
      return std::nullopt;
    case JsonFaultKind::ByteOrderMark:
      return "Remove the byte-order mark at the start (in a file the bytes EF BB BF), e.g. "
             "sed -i '1s/^\\xEF\\xBB\\xBF//' <file>, or save the file again as UTF-8 without a "
             "BOM";
    case JsonFaultKind::Nul:
      return "Remove or replace the U+0000 characters (written \\u0000) in its strings and keys, "
             "e.g. sed -i 's/\\\\u0000//g' <file>, then load it again";
    case JsonFaultKind::TooDeep:
      // The limit is written out in this text, so it has to change together with `kMaxJsonDepth`.
      return "Flatten the records to at most 128 levels of nesting (store a deeper part as a JSON "
             "string, for example), then load them again";
    case JsonFaultKind::NumberOutOfRange:
      return "No schema override reads a number past the range of a double (about 1.8e308): "
             "write it as a JSON string (\"1e400\") and load that column as TEXT, or correct "
             "the value";
  }
  // Reached only by a value that is none of the enumerators.
  return std::nullopt;
}

bool is_number_text(const Json& value) noexcept {
  // The subtype is compared as well, so a binary value from elsewhere is not taken for a number.
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kNumberTextSubtype;
}

std::string_view number_text(const Json& value) noexcept {
  // The returned view points into `value` and lasts only as long as its bytes do. On a value that
  // is not binary `get_binary` throws, which ends the program because the function is `noexcept`.
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string number_source_text(const Json& value) {
  // A kept 1.50 gives "1.50"; the same number held as a double gives "1.5".
  if (is_number_text(value)) return std::string(number_text(value));
  return value.dump();
}

std::string_view json_kind_name(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::binary:
      // A kept number must be reported as a number, since its binary form is only a way of storing
      // it.
      return is_number_text(value) ? "number" : "object";
    case Json::value_t::object:
      return "object";
  }
  return "null";
}

void release_json(Json& value) noexcept {
  // `of` picks the value out of an item, so one test serves object members and array items. It
  // stops at the first nested container, and the value is then left whole for the assignment below
  // to free.
  const auto flat = [](const auto& items, const auto& of) {
    for (const auto& item : items)
      if (of(item).is_structured()) return false;
    return true;
  };
  if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    if (flat(members, [](const auto& m) -> const Json& { return m.second; })) members.clear();
  } else if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    if (flat(items, [](const Json& v) -> const Json& { return v; })) items.clear();
  }
  value = Json();
}

std::string dump_compact(const Json& value) {
  if (is_number_text(value)) return std::string(number_text(value));
  // An indent of -1 gives the compact form. The `replace` handler puts U+FFFD for invalid UTF-8,
  // where the default handler would throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace rurezor::schema
