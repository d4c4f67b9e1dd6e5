#pragma once
// The type of a result column, or of a column the system creates; its text is
// the SQL type name used in DDL and descriptions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orvandb::core::types {

class SqlType {
 public:
  enum class Kind : std::uint8_t {
    Bool,
    BigInt,
    SmallInt,
    Int,
    Numeric,
    Double,
    Real,
    Oid,
    Bytea,
    Text,
    Varchar,
    Char,
    Json,
    Date,
    Interval,
    Time,
    Timestamp,
    TimestampTz,
    Geography,
    Unsupported,
  };

  static constexpr std::uint32_t kMaxNumericPrecision = 38;

  constexpr SqlType() = default;
  constexpr explicit SqlType(Kind kind) : kind_(kind) {}

  /// From a RowDescription's type OID and type modifier (-1 when none).
  static SqlType from_oid(std::uint32_t oid, std::int32_t type_modifier);
  /// NUMERIC(precision, scale); refuses precision outside 1..38 or scale above it.
  static std::expected<SqlType, std::string> numeric(std::uint32_t precision, std::uint32_t scale);
  /// Builds the type as a server describes it, without checking the bounds
  /// (a server may report NUMERIC(0, 0) for an unconstrained column).
  static constexpr SqlType numeric_unchecked(std::uint32_t precision, std::uint32_t scale) {
    SqlType t(Kind::Numeric);
    t.precision_ = precision;
    t.scale_ = scale;
    return t;
  }
  static constexpr SqlType varchar(std::optional<std::uint32_t> length) {
    SqlType t(Kind::Varchar);
    t.length_ = length;
    return t;
  }
  static constexpr SqlType character(std::uint32_t length) {
    SqlType t(Kind::Char);
    t.length_ = length;
    return t;
  }

  [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
  /// NUMERIC only.
  [[nodiscard]] constexpr std::uint32_t precision() const noexcept { return precision_; }
  [[nodiscard]] constexpr std::uint32_t scale() const noexcept { return scale_; }
  /// VARCHAR (optional) and CHAR (always set).
  [[nodiscard]] constexpr std::optional<std::uint32_t> length() const noexcept { return length_; }

  /// "BOOLEAN", "NUMERIC(10, 2)", "VARCHAR(255)", …
  [[nodiscard]] std::string to_string() const;

  friend constexpr bool operator==(const SqlType&, const SqlType&) = default;

 private:
  Kind kind_ = Kind::Unsupported;
  std::uint32_t precision_ = 0;
  std::uint32_t scale_ = 0;
  std::optional<std::uint32_t> length_;
};

}  // namespace orvandb::core::types
