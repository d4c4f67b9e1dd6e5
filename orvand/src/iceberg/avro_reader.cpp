/*
 * Reads an Avro object-container file from memory and hands its records to a callback as JSON
 * values. read_avro_container parses the header, has AvroSchemaBuilder flatten the embedded schema
 * into a table of nodes that refer to their children by index, calls on_header, and then walks the
 * blocks. Each block is checked against the sync marker, inflated if the codec asks for it, and
 * decoded by a ValueDecoder of its own that recurses over the node table. The first error ends the
 * read and is returned as text; records already handed out are not taken back.
 */
#include "iceberg/avro_reader.hpp"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "iceberg/avro_encoding.hpp"

namespace orvand::iceberg {

namespace {

using Json = nlohmann::json;
using Kind = AvroSchema::Kind;

// Caps the builder's recursion, so that deeply nested schema text gives an error and does not
// exhaust the stack.
constexpr int kMaxSchemaDepth = 64;
constexpr std::size_t kMaxSchemaNodes = 10'000;
constexpr std::size_t kMaxFixedSize = 1u << 20;
// Needed besides the schema's limit: a record that refers to itself has a shallow schema, yet its
// values can nest to any depth.
constexpr int kMaxValueDepth = 64;

// The result converts to a std::expected of any value type, so functions with different results
// can share it.
std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

std::optional<Kind> primitive(std::string_view name) {
  if (name == "null") return Kind::Null;
  if (name == "boolean") return Kind::Boolean;
  if (name == "int") return Kind::Int;
  if (name == "long") return Kind::Long;
  if (name == "float") return Kind::Float;
  if (name == "double") return Kind::Double;
  if (name == "bytes") return Kind::Bytes;
  if (name == "string") return Kind::String;
  return std::nullopt;
}

}  // namespace

// Turns the schema's JSON into the node table, resolving named types by
// their full names.
class AvroSchemaBuilder {
 public:
  explicit AvroSchemaBuilder(AvroSchema& out) : out_(out) {}

  std::expected<std::size_t, std::string> build(const Json& j, const std::string& ns, int depth) {
    if (depth > kMaxSchemaDepth) return fail("the Avro schema is nested too deeply");
    // A build call adds at most one node of its own, children being added by their own calls, so
    // checking here keeps the table within the cap.
    if (out_.nodes_.size() >= kMaxSchemaNodes) return fail("the Avro schema has too many types");
    if (j.is_string()) return by_name(j.get_ref<const std::string&>(), ns);
    if (j.is_array()) {
      if (j.empty()) return fail("an Avro union has no branches");
      // The parent is added before its children and addressed by index from then on. A reference
      // to it would dangle once a child's add makes the vector grow.
      const std::size_t at = add({Kind::Union, {}, {}, 0});
      for (const auto& branch : j) {
        auto child = build(branch, ns, depth + 1);
        if (!child) return child;
        out_.nodes_[at].children.push_back(*child);
      }
      return at;
    }
    if (!j.is_object())
      return fail("an Avro schema element is neither a name, a union nor an object");
    const auto type = j.find("type");
    if (type == j.end()) return fail("an Avro schema object has no \"type\"");
    // A nested type adds no node of its own: {"type": {"type": "array", "items": "int"}} gives the
    // same array node as the inner object alone. Other attributes of the outer object are ignored.
    if (!type->is_string()) return build(*type, ns, depth + 1);
    const std::string& t = type->get_ref<const std::string&>();
    if (auto k = primitive(t)) return add({*k, {}, {}, 0});
    if (t == "record" || t == "error") return record(j, ns, depth);
    if (t == "enum") return enumeration(j, ns);
    if (t == "fixed") return fixed(j, ns);
    if (t == "array" || t == "map") {
      const auto items = j.find(t == "array" ? "items" : "values");
      if (items == j.end()) return fail(fmt::format("an Avro {} has no item type", t));
      const std::size_t at = add({t == "array" ? Kind::Array : Kind::Map, {}, {}, 0});
      auto child = build(*items, ns, depth + 1);
      if (!child) return child;
      out_.nodes_[at].children.push_back(*child);
      return at;
    }
    // The object form may also refer to a type defined earlier, as in {"type": "Point"}.
    return by_name(t, ns);
  }

 private:
  std::size_t add(AvroSchema::Node n) {
    out_.nodes_.push_back(std::move(n));
    return out_.nodes_.size() - 1;
  }

  // A name with a dot is already full and ignores the namespace: "Point" in "geo" becomes
  // "geo.Point", while "a.Point" stays as it is.
  static std::string full_name(const std::string& name, const std::string& ns) {
    if (name.find('.') != std::string::npos || ns.empty()) return name;
    return ns + "." + name;
  }

  std::expected<std::size_t, std::string> by_name(const std::string& name, const std::string& ns) {
    // Primitive names win over named types, and each use gets a node of its own. A named type
    // instead yields the index of its one shared node.
    if (auto k = primitive(name)) return add({*k, {}, {}, 0});
    if (auto it = named_.find(full_name(name, ns)); it != named_.end()) return it->second;
    // Falls back to the name as written, so inside namespace "geo" a plain "Point" still finds a
    // type registered without a namespace. Types must be defined before they are used, because the
    // lookup sees only what is registered so far.
    if (auto it = named_.find(name); it != named_.end()) return it->second;
    return fail(fmt::format("the Avro schema names an unknown type \"{}\"", name));
  }

  // Registers a named type; returns its namespace for the names inside it.
  std::expected<std::string, std::string> name_of(const Json& j, const std::string& ns,
                                                  std::size_t at) {
    const auto name = j.find("name");
    if (name == j.end() || !name->is_string()) return fail("a named Avro type has no name");
    std::string inner = ns;
    if (auto n = j.find("namespace"); n != j.end() && n->is_string()) inner = n->get<std::string>();
    const std::string& short_name = name->get_ref<const std::string&>();
    const std::string full = full_name(short_name, inner);
    // A second definition of the same full name replaces the first for later lookups; nodes
    // already linked keep the old index.
    named_[full] = at;
    const auto dot = full.rfind('.');
    // Taken from the full name, not from the namespace attribute, since a dotted name overrides
    // that: "a.b.Point" gives "a.b" for the names inside.
    return dot == std::string::npos ? std::string() : full.substr(0, dot);
  }

  std::expected<std::size_t, std::string> record(const Json& j, const std::string& ns, int depth) {
    const std::size_t at = add({Kind::Record, {}, {}, 0});
    // Registered before the fields are built, so that a field can refer to the record it sits in,
    // as a linked list's next field does.
    auto inner = name_of(j, ns, at);
    if (!inner) return std::unexpected(std::move(inner).error());
    const auto fields = j.find("fields");
    if (fields == j.end() || !fields->is_array()) return fail("an Avro record has no field list");
    for (const auto& f : *fields) {
      if (!f.is_object()) return fail("an Avro record field is not an object");
      const auto name = f.find("name");
      const auto type = f.find("type");
      if (name == f.end() || !name->is_string() || type == f.end())
        return fail("an Avro record field has no name or type");
      auto child = build(*type, *inner, depth + 1);
      if (!child) return child;
      // Name and child are added together and only after the child was built, so names[i] and
      // children[i] describe the same field.
      out_.nodes_[at].names.push_back(name->get<std::string>());
      out_.nodes_[at].children.push_back(*child);
    }
    return at;
  }

  std::expected<std::size_t, std::string> enumeration(const Json& j, const std::string& ns) {
    const std::size_t at = add({Kind::Enum, {}, {}, 0});
    // The returned namespace is dropped, because an enum has no inner type names to resolve.
    if (auto inner = name_of(j, ns, at); !inner) return std::unexpected(std::move(inner).error());
    const auto symbols = j.find("symbols");
    if (symbols == j.end() || !symbols->is_array() || symbols->empty())
      return fail("an Avro enum has no symbols");
    for (const auto& s : *symbols) {
      if (!s.is_string()) return fail("an Avro enum symbol is not a string");
      out_.nodes_[at].names.push_back(s.get<std::string>());
    }
    return at;
  }

  std::expected<std::size_t, std::string> fixed(const Json& j, const std::string& ns) {
    const std::size_t at = add({Kind::Fixed, {}, {}, 0});
    if (auto inner = name_of(j, ns, at); !inner) return std::unexpected(std::move(inner).error());
    const auto size = j.find("size");
    // The unsigned test turns away negative and fractional sizes. Zero passes, and the upper limit
    // is 1 MiB inclusive.
    if (size == j.end() || !size->is_number_unsigned() ||
        size->get<std::uint64_t>() > kMaxFixedSize)
      return fail("an Avro fixed type has no valid size");
    out_.nodes_[at].fixed_size = size->get<std::size_t>();
    return at;
  }

  AvroSchema& out_;
  std::unordered_map<std::string, std::size_t> named_;
};

std::expected<AvroSchema, std::string> AvroSchema::parse(std::string_view json_text) {
  // With exceptions switched off, a syntax error comes back as a discarded value, tested next.
  const Json j = Json::parse(json_text, nullptr, false);
  if (j.is_discarded()) return fail("the Avro schema is not valid JSON");
  AvroSchema schema;
  AvroSchemaBuilder builder(schema);
  auto root = builder.build(j, "", 0);
  if (!root) return std::unexpected(std::move(root).error());
  schema.root_ = *root;
  return schema;
}

namespace {

// Decodes values of one block. The work budget bounds what a block can make
// the reader do (zero-byte items such as nulls cost nothing to read).
class ValueDecoder {
 public:
  // Eight values per input byte plus a fixed 4096, so a block of 100 bytes may hold 4896 values.
  // The fixed part lets small or empty blocks carry some zero-byte values.
  ValueDecoder(const AvroSchema& schema, std::string_view in)
      : schema_(schema), in_(in), budget_(8 * in.size() + 4096) {}

  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }

  // Decodes the value of node `at` from the current position and moves past it. Containers call
  // back into this with depth + 1, and each call costs one unit of budget, the containers
  // themselves included. After an error the position may be in the middle of a value, so decoding
  // must not go on.
  std::expected<Json, std::string> value(std::size_t at, int depth) {
    if (depth > kMaxValueDepth) return fail("an Avro value is nested too deeply");
    if (budget_ == 0) return fail("an Avro block holds more values than its size allows");
    --budget_;
    const auto& n = schema_.node(at);
    switch (n.kind) {
      case Kind::Null:
        return Json(nullptr);
      case Kind::Boolean: {
        if (pos_ >= in_.size()) return truncated();
        const auto b = static_cast<std::uint8_t>(in_[pos_++]);
        if (b > 1) return fail("an Avro boolean is neither 0 nor 1");
        return Json(b == 1);
      }
      case Kind::Int: {
        auto v = avro::read_long(in_, pos_);
        if (!v) return truncated();
        // Int and long share one encoding on the wire, so the narrower range has to be checked
        // after decoding.
        if (*v < std::numeric_limits<std::int32_t>::min() ||
            *v > std::numeric_limits<std::int32_t>::max())
          return fail("an Avro int is out of range");
        return Json(*v);
      }
      case Kind::Long: {
        auto v = avro::read_long(in_, pos_);
        if (!v) return truncated();
        return Json(*v);
      }
      case Kind::Float: {
        // pos_ never passes in_.size(), so this subtraction cannot wrap; the checks for double,
        // fixed and sized values rely on the same rule.
        if (in_.size() - pos_ < 4) return truncated();
        float f;
        // Copied with memcpy because the bytes may sit at any alignment.
        std::memcpy(&f, in_.data() + pos_, 4);
        pos_ += 4;
        return Json(f);
      }
      case Kind::Double: {
        if (in_.size() - pos_ < 8) return truncated();
        double d;
        std::memcpy(&d, in_.data() + pos_, 8);
        pos_ += 8;
        return Json(d);
      }
      case Kind::Bytes:
      case Kind::String: {
        auto s = sized_bytes();
        if (!s) return std::unexpected(std::move(s).error());
        // Bytes values are kept as JSON strings with their raw content. They need not be UTF-8,
        // and the JSON library's default dump throws on those that are not.
        return Json(std::string(*s));
      }
      case Kind::Fixed: {
        if (in_.size() - pos_ < n.fixed_size) return truncated();
        Json out = std::string(in_.substr(pos_, n.fixed_size));
        pos_ += n.fixed_size;
        return out;
      }
      case Kind::Enum: {
        auto v = avro::read_long(in_, pos_);
        if (!v) return truncated();
        if (*v < 0 || static_cast<std::uint64_t>(*v) >= n.names.size())
          return fail("an Avro enum index is out of range");
        return Json(n.names[static_cast<std::size_t>(*v)]);
      }
      case Kind::Union: {
        auto v = avro::read_long(in_, pos_);
        if (!v) return truncated();
        if (*v < 0 || static_cast<std::uint64_t>(*v) >= n.children.size())
          return fail("an Avro union branch index is out of range");
        // The branch's value is returned bare, without a trace of which branch was chosen: a null
        // in a ["null", "long"] union is simply a JSON null.
        return value(n.children[static_cast<std::size_t>(*v)], depth + 1);
      }
      case Kind::Record: {
        Json out = Json::object();
        // Fields carry no tags or names in the data, so they must be read in schema order.
        for (std::size_t i = 0; i < n.children.size(); ++i) {
          auto v = value(n.children[i], depth + 1);
          if (!v) return v;
          out[n.names[i]] = std::move(*v);
        }
        return out;
      }
      case Kind::Array:
      case Kind::Map:
        return items(n, depth);
    }
    return fail("an Avro schema node has an unknown kind");
  }

 private:
  static std::unexpected<std::string> truncated() {
    return fail("an Avro value runs past the end of its block");
  }

  std::expected<std::string_view, std::string> sized_bytes() {
    auto len = avro::read_long(in_, pos_);
    if (!len) return truncated();
    if (*len < 0) return fail("an Avro string or bytes value has a negative length");
    // Compared with the bytes left and not added to pos_, as a huge length could overflow the sum.
    if (static_cast<std::uint64_t>(*len) > in_.size() - pos_) return truncated();
    auto out = in_.substr(pos_, static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return out;
  }

  // Reads an array or map, which comes as a run of counted blocks ended by a count of zero. Items
  // from all blocks go into one result, and an empty container is just the zero.
  std::expected<Json, std::string> items(const AvroSchema::Node& n, int depth) {
    const bool is_map = n.kind == Kind::Map;
    Json out = is_map ? Json::object() : Json::array();
    for (;;) {
      auto count = avro::read_long(in_, pos_);
      if (!count) return truncated();
      if (*count == 0) return out;
      // A negative count means that the block's byte size follows. The byte 0x05 decodes to -3:
      // three items, with a size to read first.
      if (*count < 0) {
        // The smallest 64-bit value has no positive counterpart, so negating it would overflow.
        if (*count == std::numeric_limits<std::int64_t>::min())
          return fail("an Avro item count is out of range");
        *count = -*count;
        auto size = avro::read_long(in_, pos_);  // the block's byte size, not needed here
        if (!size) return truncated();
      }
      // Refuses an impossible count before the loop starts. Each item still pays for itself in
      // value(), so this test reserves nothing.
      if (static_cast<std::uint64_t>(*count) > budget_)
        return fail("an Avro block holds more values than its size allows");
      for (std::int64_t i = 0; i < *count; ++i) {
        std::string key;
        if (is_map) {
          auto k = sized_bytes();
          if (!k) return std::unexpected(std::move(k).error());
          key = std::string(*k);
        }
        auto v = value(n.children[0], depth + 1);
        if (!v) return v;
        // A repeated map key keeps its last value.
        if (is_map)
          out[key] = std::move(*v);
        else
          out.push_back(std::move(*v));
      }
    }
  }

  const AvroSchema& schema_;
  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t budget_;
};

// Raw deflate (no zlib header), the form Avro's "deflate" codec writes.
std::expected<std::string, std::string> inflate_block(std::string_view in, std::size_t limit) {
  z_stream z{};
  // Negative window bits select raw deflate, and 15 is the largest window, so data written with a
  // smaller one decodes too.
  if (inflateInit2(&z, -15) != Z_OK) return fail("could not start inflating an Avro block");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  char buf[64 * 1024];
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return fail("an Avro block is not valid deflate data");
    }
    const std::size_t produced = sizeof buf - z.avail_out;
    // Checked before the append, so the output never exceeds the limit; at most one 64 KiB buffer
    // is inflated beyond it.
    if (out.size() + produced > limit) {
      inflateEnd(&z);
      return fail("an inflated Avro block is too large");
    }
    out.append(buf, produced);
    // Input used up with no output and no end mark means truncated data. Without this exit the
    // loop would call inflate again with nothing to give it.
    if (rc == Z_OK && produced == 0 && z.avail_in == 0) {
      inflateEnd(&z);
      return fail("an Avro block's deflate data ends early");
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

std::expected<void, std::string> read_avro_container(
    std::string_view bytes,
    const std::function<std::expected<void, std::string>(const AvroHeader&)>& on_header,
    const AvroRecordSink& on_record, const AvroLimits& limits) {
  // substr clamps to the input's length, so input shorter than the magic compares unequal.
  if (bytes.substr(0, avro::kMagic.size()) != avro::kMagic)
    return fail("not an Avro container file");
  std::size_t pos = avro::kMagic.size();
  AvroHeader header;
  std::size_t entries = 0;
  for (;;) {
    auto count = avro::read_long(bytes, pos);
    if (!count) return fail("the Avro header ends early");
    if (*count == 0) break;
    // The header's metadata uses the same counted blocks as an Avro map, with a byte size after a
    // negative count that is read and dropped.
    if (*count < 0) {
      if (*count == std::numeric_limits<std::int64_t>::min())
        return fail("the Avro header's entry count is out of range");
      *count = -*count;
      if (!avro::read_long(bytes, pos)) return fail("the Avro header ends early");
    }
    // The limit covers all metadata blocks together. entries never exceeds it, so the subtraction
    // cannot wrap.
    if (static_cast<std::uint64_t>(*count) > limits.max_metadata_entries - entries)
      return fail("the Avro header has too many entries");
    entries += static_cast<std::size_t>(*count);
    for (std::int64_t i = 0; i < *count; ++i) {
      std::string kv[2];
      // Key and value have the same length-prefixed form, so one loop reads both, the key first.
      for (auto& s : kv) {
        auto len = avro::read_long(bytes, pos);
        if (!len || *len < 0 || static_cast<std::uint64_t>(*len) > bytes.size() - pos)
          return fail("the Avro header ends early");
        s.assign(bytes.substr(pos, static_cast<std::size_t>(*len)));
        pos += static_cast<std::size_t>(*len);
      }
      header.metadata[std::move(kv[0])] = std::move(kv[1]);
    }
  }
  if (bytes.size() - pos < avro::kSyncSize) return fail("the Avro header ends early");
  // A view into the input, compared below with the marker after every block.
  const std::string_view sync = bytes.substr(pos, avro::kSyncSize);
  pos += avro::kSyncSize;

  const auto schema_text = header.metadata.find("avro.schema");
  if (schema_text == header.metadata.end()) return fail("the Avro header has no schema");
  auto schema = AvroSchema::parse(schema_text->second);
  if (!schema) return std::unexpected(std::move(schema).error());
  std::string codec = "null";
  // A missing or empty codec entry counts as "null", which means uncompressed.
  if (auto c = header.metadata.find("avro.codec"); c != header.metadata.end() && !c->second.empty())
    codec = c->second;
  if (codec != "null" && codec != "deflate")
    return fail(fmt::format("the Avro codec \"{}\" is not supported", codec));
  // Runs once, after the schema has parsed and the codec is known to be supported, but before any
  // block is read. An error from it stops the read, so a caller can turn a file down by its
  // metadata.
  if (auto r = on_header(header); !r) return r;

  // A file with no blocks is valid and gives no records.
  while (pos < bytes.size()) {
    auto count = avro::read_long(bytes, pos);
    auto size = count ? avro::read_long(bytes, pos) : std::nullopt;
    if (!count || !size) return fail("an Avro block header ends early");
    if (*count < 0 || *size < 0) return fail("an Avro block has a negative count or size");
    if (static_cast<std::uint64_t>(*size) > limits.max_block_bytes)
      return fail("an Avro block is too large");
    // The size is compared first, so that the second subtraction cannot wrap. With 20 bytes left,
    // a size of 4 leaves room for the 16-byte marker and a size of 5 does not.
    if (static_cast<std::uint64_t>(*size) > bytes.size() - pos ||
        bytes.size() - pos - static_cast<std::size_t>(*size) < avro::kSyncSize)
      return fail("an Avro block ends early");
    std::string_view data = bytes.substr(pos, static_cast<std::size_t>(*size));
    pos += static_cast<std::size_t>(*size);
    // Tested before the block is inflated or decoded, so a wrong size is noticed before its bytes
    // reach the callback.
    if (bytes.substr(pos, avro::kSyncSize) != sync)
      return fail("an Avro block is not followed by the file's sync marker");
    pos += avro::kSyncSize;
    // Declared outside the branch because data becomes a view of it and the decoder reads through
    // that view.
    std::string inflated;
    if (codec == "deflate") {
      // The block limit applies a second time, now to the inflated size, as a small block can
      // expand enormously.
      auto out = inflate_block(data, limits.max_block_bytes);
      if (!out) return std::unexpected(std::move(out).error());
      inflated = std::move(*out);
      data = inflated;
    }
    // A new decoder for each block restarts both the position and the work budget, so a large
    // count of zero-byte records runs out of budget within its block.
    ValueDecoder decoder(*schema, data);
    for (std::int64_t i = 0; i < *count; ++i) {
      auto record = decoder.value(schema->root(), 0);
      if (!record) return std::unexpected(std::move(record).error());
      if (auto r = on_record(*record); !r) return r;
    }
    // The records have to use up the block exactly; leftover bytes mean that the count or the
    // schema does not match the data. The block's records have already gone to on_record by then.
    if (decoder.pos() != data.size())
      return fail("an Avro block holds bytes after its last record");
  }
  return {};
}

}  // namespace orvand::iceberg
