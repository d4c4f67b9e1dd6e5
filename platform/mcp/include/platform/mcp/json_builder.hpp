// A builder of order-keeping JSON documents whose objects take each key in
// constant time. The library's own builder looks every key up in the
// members already read, so an object of n keys costs n² comparisons: a
// request line or a record of a hundred thousand keys would hold a thread
// for minutes. Here a small object is still searched (it is faster than
// hashing), and a large one gets an index of its keys while it is read. A
// key met twice keeps its first place and takes the later value, as the
// library's builder does.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::mcp {

/// An event receiver for `nlohmann::ordered_json::sax_parse` that builds the
/// document into `root`. Parse faults are left to the caller's receiver (a
/// wrapper forwards to this one); this one reports none.
class OrderedJsonBuilder {
 public:
  using Json = nlohmann::ordered_json;

  explicit OrderedJsonBuilder(Json& root) : root_(root) {}
  /// Where the text of the root object's member "id" goes as it was
  /// written, when that is a number read as a double (past 64 bits, with a
  /// fraction or an exponent): the double may not give it back exactly.
  void keep_root_id_text(std::string& text) { root_id_text_ = &text; }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const std::string& text) {
    if (root_id_text_ != nullptr && at_root_id_) *root_id_text_ = text;
    return put(v);
  }
  bool string(std::string& v) { return put(std::move(v)); }
  // The value keeps its subtype.
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t);
  bool key(std::string& k);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Open {
    Json* value;
    // Built once the object has enough keys for hashing to pay.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  template <class V>
  bool put(V&& v) {
    Json* slot = place();
    *slot = Json(std::forward<V>(v));
    return true;
  }
  // Where the next value goes: the root, the end of the open array, or the
  // member of the open object whose key was read last.
  Json* place();

  Json& root_;
  std::vector<Open> open_;
  Json* member_ = nullptr;
  std::string* root_id_text_ = nullptr;
  bool at_root_id_ = false;  // the key read last is the root object's "id"
};

/// The document of `text` built with `OrderedJsonBuilder`; a discarded
/// value when the text is not exactly one JSON value.
[[nodiscard]] nlohmann::ordered_json parse_ordered_or_discarded(std::string_view text);
/// The same, with the written text of a root "id" read as a double in
/// `root_id_text` (left empty otherwise).
[[nodiscard]] nlohmann::ordered_json parse_ordered_or_discarded(std::string_view text,
                                                                std::string& root_id_text);

}  // namespace platform::mcp
