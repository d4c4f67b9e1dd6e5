/*
 * Makes JSON text valid where the engine wrote bare NaN or Infinity, by putting those words in
 * quotes. json_text_of builds the SQL that wraps an expression in to_json and the registered
 * function. For each row that function, to_text_vector, scans for the words and copies the text
 * unchanged if there are none; otherwise quote_non_finite rewrites it.
 */
#include "engine/json_text.hpp"

#include "engine/handles.hpp"

#include <cstdint>

namespace orvand::engine {
namespace {

// Whether `json` holds a bare word the engine writes for a non-finite
// number: its text is then rewritten, else it is passed on as it is.
bool needs_quoting(std::string_view json) noexcept {
  // A cheap first test that may also hit a word inside a string; the rewrite then leaves that
  // string alone. Searching for Infinity finds -Infinity too.
  return json.find("NaN") != std::string_view::npos ||
         json.find("Infinity") != std::string_view::npos;
}

void to_text_vector(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
  const idx_t n = duckdb_data_chunk_get_size(input);
  duckdb_vector in = duckdb_data_chunk_get_vector(input, 0);
  auto* values = static_cast<duckdb_string_t*>(duckdb_vector_get_data(in));
  const std::uint64_t* in_valid = duckdb_vector_get_validity(in);
  duckdb_vector_ensure_validity_writable(output);
  std::uint64_t* out_valid = duckdb_vector_get_validity(output);
  for (idx_t row = 0; row < n; ++row) {
    if (in_valid != nullptr && ((in_valid[row >> 6] >> (row & 63)) & 1) == 0) {
      duckdb_validity_set_row_invalid(out_valid, row);
      continue;
    }
    // Short strings lie inside duckdb_string_t itself, so a reference is taken and the view points
    // into the input vector. The text has no terminator, hence the explicit lengths.
    duckdb_string_t& s = values[row];
    const std::string_view text(duckdb_string_t_data(&s), duckdb_string_t_length(s));
    if (!needs_quoting(text)) {
      duckdb_vector_assign_string_element_len(output, row, text.data(), text.size());
      continue;
    }
    const std::string fixed = quote_non_finite(text);
    duckdb_vector_assign_string_element_len(output, row, fixed.data(), fixed.size());
  }
}

}  // namespace

std::string json_text_of(std::string_view expression) {
  std::string out(kJsonTextFunction);
  out += "(to_json(";
  // Inserted as it stands, so it must already be a complete SQL expression.
  out += expression;
  out += "))";
  return out;
}

// Copies the text while tracking whether it is inside a string. For example,
// {"a":-Infinity,"b":"NaN"} becomes {"a":"-Infinity","b":"NaN"}.
std::string quote_non_finite(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  bool in_string = false;
  for (std::size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (in_string) {
      out += c;
      // An escape is copied as a pair, so an escaped quote does not end the string. A backslash at
      // the very end is copied alone.
      if (c == '\\' && i + 1 < json.size()) {
        out += json[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    bool matched = false;
    // The signed word needs its own entry: without it the minus would be copied first and stay
    // outside the quotes.
    for (std::string_view word :
         {std::string_view("-Infinity"), std::string_view("Infinity"), std::string_view("NaN")}) {
      if (json.substr(i, word.size()) == word) {
        out += '"';
        out += word;
        out += '"';
        i += word.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      out += c;
      ++i;
    }
  }
  return out;
}

std::expected<void, std::string> register_json_text(duckdb_connection conn) {
  const ScalarFunctionOwner f(duckdb_create_scalar_function());
  duckdb_scalar_function_set_name(f.get(), std::string(kJsonTextFunction).c_str());
  {
    // One VARCHAR type serves as both parameter and return type, and is freed once both calls have
    // used it.
    const LogicalTypeOwner text(duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR));
    duckdb_scalar_function_add_parameter(f.get(), text.get());
    duckdb_scalar_function_set_return_type(f.get(), text.get());
  }
  duckdb_scalar_function_set_function(f.get(), to_text_vector);
  if (duckdb_register_scalar_function(conn, f.get()) != DuckDBSuccess)
    return std::unexpected("could not register the JSON text function");
  return {};
}
}  // namespace orvand::engine
