#pragma once
// The folder of one Iceberg table as the reader sees it: every path its
// metadata names is mapped into the folder (a written location that is not
// this folder, such as an object-store URL, is swapped for it) and refused
// when it leads outside, links included; files are read only when regular
// and no larger than a bound.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "sql/sql_error.hpp"

namespace orvand::iceberg {

class TableFolder {
 public:
  /// The folder `dir_text` names; it must exist and be a directory.
  [[nodiscard]] static std::expected<TableFolder, sql::SqlError> open(std::string_view dir_text);

  /// The location the table's metadata says it was written at.
  void set_location(std::string_view location);

  /// The file a path text of the metadata (found in `named_in`) stands
  /// for: a canonical path inside the folder, of a regular file.
  [[nodiscard]] std::expected<std::string, sql::SqlError> resolve(std::string_view text,
                                                                  std::string_view named_in) const;

  /// A regular file's bytes, refused above `max_bytes`.
  [[nodiscard]] static std::expected<std::string, sql::SqlError> read(const std::string& path,
                                                                      std::size_t max_bytes);

  [[nodiscard]] const std::string& root() const noexcept { return root_; }
  [[nodiscard]] const std::string& given() const noexcept { return given_; }

 private:
  std::string given_;     // as the call wrote it
  std::string root_;      // canonical
  std::string location_;  // without scheme "file:" and trailing '/'
};

}  // namespace orvand::iceberg
