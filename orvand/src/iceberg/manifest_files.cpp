/*
 * Turns manifest records, already decoded to JSON, into typed structs. Both converters read their
 * fields through shared helpers whose errors are fragments such as "has no ...", and put the name
 * of the record in front. The first bad field ends the conversion, so a half-filled struct is
 * never returned.
 */
#include "iceberg/manifest_files.hpp"

namespace orvand::iceberg {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kStatusDeleted = 2;

std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// A field that may be absent (version 1 files have no content fields).
std::expected<std::int64_t, std::string> int_field(const Json& rec, const char* key,
                                                   std::optional<std::int64_t> absent) {
  const auto it = rec.find(key);
  // Null counts as absent. With a fallback the caller gets that value; with nullopt the field is
  // required and its absence is an error.
  if (it == rec.end() || it->is_null()) {
    if (absent) return *absent;
    return fail(std::string("has no \"") + key + "\"");
  }
  if (!it->is_number_integer())
    return fail(std::string("has a \"") + key + "\" that is not a number");
  return it->get<std::int64_t>();
}

std::expected<std::string, std::string> string_field(const Json& rec, const char* key) {
  const auto it = rec.find(key);
  if (it == rec.end() || !it->is_string()) return fail(std::string("has no \"") + key + "\"");
  return it->get<std::string>();
}

std::expected<FileContent, std::string> content_of(std::int64_t v) {
  // The range is checked before the cast, so the result is one of the three enumerators.
  if (v < 0 || v > 2) return fail("has an unknown content kind");
  return static_cast<FileContent>(v);
}

}  // namespace

std::expected<ManifestRef, std::string> manifest_ref_of(const Json& rec) {
  if (!rec.is_object()) return fail("a manifest list record is not a record");
  auto path = string_field(rec, "manifest_path");
  if (!path) return fail("a manifest list record " + path.error());
  auto content = int_field(rec, "content", 0);
  if (!content) return fail("a manifest list record " + content.error());
  // Narrower than content_of: a 2 is valid for a data file but refused here.
  if (*content != 0 && *content != 1)
    return fail("a manifest list record has an unknown content kind");
  return ManifestRef{std::move(*path), static_cast<FileContent>(*content)};
}

std::expected<std::optional<ManifestEntry>, std::string> manifest_entry_of(const Json& rec) {
  if (!rec.is_object()) return fail("a manifest entry is not a record");
  auto status = int_field(rec, "status", std::nullopt);
  if (!status) return fail("a manifest entry " + status.error());
  // Tested before the data file is looked at, so a deleted entry is skipped even when the rest of
  // it is malformed.
  if (*status == kStatusDeleted) return std::nullopt;
  const auto file = rec.find("data_file");
  if (file == rec.end() || !file->is_object()) return fail("a manifest entry has no data file");
  ManifestEntry out;
  auto content = int_field(*file, "content", 0);
  if (!content) return fail("a manifest entry's data file " + content.error());
  auto kind = content_of(*content);
  if (!kind) return fail("a manifest entry's data file " + kind.error());
  out.content = *kind;
  auto path = string_field(*file, "file_path");
  // A failed path is copied into format, which skips the second lookup; the message below then
  // reports the path's error first.
  auto format = path ? string_field(*file, "file_format") : path;
  if (!path || !format)
    return fail("a manifest entry's data file " + (!path ? path : format).error());
  out.file_path = std::move(*path);
  out.file_format = std::move(*format);
  // An absent count becomes 0, so 0 does not prove that the file is empty.
  auto rows = int_field(*file, "record_count", 0);
  if (!rows) return fail("a manifest entry's data file " + rows.error());
  out.record_count = *rows;
  return std::optional<ManifestEntry>(std::move(out));
}

}  // namespace orvand::iceberg
