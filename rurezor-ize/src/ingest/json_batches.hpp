// The rows of a JSON load as Arrow record batches for the engine's bulk
// COPY, taken only when every value lands in its column exactly as its SQL
// literal in an INSERT would: the engine then parses no statement text per
// value, and a load that takes this road answers what the INSERT road
// answers. A value that the engine would have to convert (a number into a
// text column, a text into a number, a date in a form other than the plain
// ISO one, a null into a NOT NULL column) keeps the whole load on the
// INSERT road, so that any failure is the engine's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "ingest/json_record_feed.hpp"
#include "orvandb/table_definition.hpp"
#include "platform/arrow/array.hpp"
#include "schema/inferred_column.hpp"

namespace rurezor::engine {

using schema::InferredColumn;

class JsonBatches {
 public:
  /// Rows of one batch at most.
  static constexpr std::size_t kMaxRows = 16384;
  /// Once the text bytes of a batch reach this size no further row joins it.
  static constexpr std::size_t kMaxTextBytes = std::size_t{32} << 20;

  /// What decides the road without a second look at the records: for each
  /// key, the column kinds every one of its values lands in exactly, and how
  /// many records hold a value there.
  class Landing {
   public:
    void add(const nlohmann::ordered_json& record);
    /// Counts what another landing saw, as if its records were added here.
    void merge(const Landing& other);
    [[nodiscard]] std::uint64_t records() const noexcept { return records_; }

   private:
    friend class JsonBatches;
    struct Key {
      std::uint8_t kinds = 0xFF;  // one bit per `Kind`
      std::uint64_t values = 0;   // records holding a non-null value
    };
    std::unordered_map<std::string, Key> keys_;
    std::uint64_t records_ = 0;
    bool all_objects_ = true;
  };

  /// The batches for `rows` (JSON objects, read by the names of `columns`)
  /// into the table `target` describes, or none when some value or column
  /// type keeps the load on the INSERT road. The batches' definition names
  /// the target's columns that `columns` write, in their order. The rows
  /// must outlive this object.
  [[nodiscard]] static std::optional<JsonBatches> plan(
      const orvandb::TableDefinition& target, std::span<const InferredColumn> columns,
      std::span<const nlohmann::ordered_json> rows);
  /// The same for rows read one at a time, judged by what `landing` saw of
  /// them.
  [[nodiscard]] static std::optional<JsonBatches> plan(const orvandb::TableDefinition& target,
                                                       std::span<const InferredColumn> columns,
                                                       const Landing& landing, NextRecord rows);

  /// What the COPY names: the target's columns the rows write.
  [[nodiscard]] const orvandb::TableDefinition& definition() const noexcept { return definition_; }
  /// The Arrow schema of every batch.
  [[nodiscard]] const std::shared_ptr<const platform::arrow::Schema>& schema() const noexcept {
    return schema_;
  }
  /// The next batch, or none once every row has been given out or the rows
  /// could not be read on (`fault` then says why).
  [[nodiscard]] std::optional<platform::arrow::RecordBatch> next();
  [[nodiscard]] const std::optional<errors::McpError>& fault() const noexcept { return fault_; }

 private:
  enum class Kind : std::uint8_t { Bool, SmallInt, Int, BigInt, Double, Text, Date, Timestamp };
  struct Column {
    std::string key;  // the JSON key the values are read by
    Kind kind;
  };

  JsonBatches(orvandb::TableDefinition definition, std::vector<Column> columns, NextRecord rows);
  [[nodiscard]] static std::optional<Kind> kind_of(const orvandb::ColumnDefinition& column);
  [[nodiscard]] static bool lands_exactly(const nlohmann::ordered_json& value, Kind kind);

  orvandb::TableDefinition definition_;
  std::vector<Column> columns_;
  std::shared_ptr<const platform::arrow::Schema> schema_;
  NextRecord rows_;
  KeyLookup lookup_;
  std::vector<const nlohmann::ordered_json*> values_;
  bool ended_ = false;
  std::optional<errors::McpError> fault_;
};

/// Days since 1970-01-01 of a "YYYY-MM-DD" text of a real calendar day in
/// the years 1 to 9999, or none for any other text.
[[nodiscard]] std::optional<std::int32_t> plain_iso_date(std::string_view text) noexcept;
/// Microseconds since 1970-01-01 00:00:00 of a "YYYY-MM-DD HH:MM:SS" text
/// ("T" in place of the space, an optional fraction of one to six digits),
/// or none for any other text (an offset, a leap second, hour 24 …).
[[nodiscard]] std::optional<std::int64_t> plain_iso_timestamp(std::string_view text) noexcept;

}  // namespace rurezor::engine
