/*
 * Gives four prompt argument records their JSON keys, descriptions and schemas. Each record has a
 * RecordInfo specialization that lists its keys with the members they fill, followed by three
 * methods that only pass the record type on to the shared reader and schema builders. A new
 * argument therefore needs a member and an entry in `fields`, while the method bodies stay as they
 * are.
 */
#include "server/params/prompt_records.hpp"

#include "server/params/record_reader.hpp"

namespace rurezor::server::params {

// Has to precede the methods below, as an explicit specialization must be declared before a use
// that would instantiate the template.
template <>
struct RecordInfo<DataQualityArgs> {
  static constexpr std::string_view description = "Arguments for the `data-quality` prompt.";
  static constexpr auto fields =
      std::make_tuple(field("table", &DataQualityArgs::table, "Name of the table to assess"));
};

std::expected<DataQualityArgs, std::string> DataQualityArgs::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<DataQualityArgs>(value);
}
nlohmann::ordered_json DataQualityArgs::json_schema(SchemaGenerator& gen) {
  return build_record_schema<DataQualityArgs>(gen);
}
const nlohmann::ordered_json& DataQualityArgs::input_schema() {
  return published_schema<DataQualityArgs>();
}

// Uses the same single key as the data-quality record but needs its own type, because RecordInfo
// is chosen by type and the texts differ.
template <>
struct RecordInfo<AnalyzeTableArgs> {
  static constexpr std::string_view description = "Arguments for the `analyze-table` prompt.";
  static constexpr auto fields =
      std::make_tuple(field("table", &AnalyzeTableArgs::table, "Name of the table to analyze"));
};

std::expected<AnalyzeTableArgs, std::string> AnalyzeTableArgs::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<AnalyzeTableArgs>(value);
}
nlohmann::ordered_json AnalyzeTableArgs::json_schema(SchemaGenerator& gen) {
  return build_record_schema<AnalyzeTableArgs>(gen);
}
const nlohmann::ordered_json& AnalyzeTableArgs::input_schema() {
  return published_schema<AnalyzeTableArgs>();
}

template <>
struct RecordInfo<CompareTablesArgs> {
  static constexpr std::string_view description = "Arguments for the `compare-tables` prompt.";
  // `prompt_arguments` reports a prompt's arguments in property order, so `table_a` belongs ahead
  // of `table_b`.
  static constexpr auto fields =
      std::make_tuple(field("table_a", &CompareTablesArgs::table_a, "First table to compare"),
                      field("table_b", &CompareTablesArgs::table_b, "Second table to compare"));
};

std::expected<CompareTablesArgs, std::string> CompareTablesArgs::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<CompareTablesArgs>(value);
}
nlohmann::ordered_json CompareTablesArgs::json_schema(SchemaGenerator& gen) {
  return build_record_schema<CompareTablesArgs>(gen);
}
const nlohmann::ordered_json& CompareTablesArgs::input_schema() {
  return published_schema<CompareTablesArgs>();
}

template <>
struct RecordInfo<SuggestQueriesArgs> {
  static constexpr std::string_view description = "Arguments for the `suggest-queries` prompt.";
  // Nothing but the text marks `goal` as optional here; its entry has the same form as the one for
  // `table`, so the difference has to come from the member's type.
  static constexpr auto fields = std::make_tuple(
      field("table", &SuggestQueriesArgs::table, "Name of the table to suggest queries for"),
      field("goal", &SuggestQueriesArgs::goal,
            "Optional goal or focus area (e.g. \"find top customers\", \"detect anomalies\")"));
};

std::expected<SuggestQueriesArgs, std::string> SuggestQueriesArgs::deserialize(
    const nlohmann::ordered_json& value) {
  return read_record<SuggestQueriesArgs>(value);
}
nlohmann::ordered_json SuggestQueriesArgs::json_schema(SchemaGenerator& gen) {
  return build_record_schema<SuggestQueriesArgs>(gen);
}
const nlohmann::ordered_json& SuggestQueriesArgs::input_schema() {
  return published_schema<SuggestQueriesArgs>();
}

}  // namespace rurezor::server::params
