/*
 * Turns timestamps into text inside the engine. Registration ties one callback, format_vector, to
 * two overloads that differ in their input type and in a flag passed as extra info. For each chunk
 * the callback reads that flag and hands every non-NULL value to format_iso_timestamp. A returned
 * length of 0 becomes NULL in the output.
 */
#include "engine/iso_timestamps.hpp"

#include "engine/handles.hpp"

namespace orvand::engine {
namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

// Needs v below 100, or the first character is no longer a digit.
void two(char* p, unsigned v) noexcept {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// One overload: the engine's type and whether its text carries an offset.
struct Overload {
  duckdb_type type;
  bool with_offset;
};
constexpr Overload kOverloads[] = {{DUCKDB_TYPE_TIMESTAMP, false},
                                   {DUCKDB_TYPE_TIMESTAMP_TZ, true}};

void format_vector(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
  const bool with_offset = *static_cast<const bool*>(duckdb_scalar_function_get_extra_info(info));
  const idx_t n = duckdb_data_chunk_get_size(input);
  duckdb_vector in = duckdb_data_chunk_get_vector(input, 0);
  const auto* values = static_cast<const std::int64_t*>(duckdb_vector_get_data(in));
  const std::uint64_t* in_valid = duckdb_vector_get_validity(in);
  // A vector without NULLs may have no mask, so one is made before its pointer is fetched and rows
  // are marked through it.
  duckdb_vector_ensure_validity_writable(output);
  std::uint64_t* out_valid = duckdb_vector_get_validity(output);
  char text[kIsoTimestampMax];
  for (idx_t row = 0; row < n; ++row) {
    std::size_t len = 0;
    // No mask means every row is valid. Otherwise each word covers 64 rows: row 70 is bit 6 of
    // word 1.
    if (in_valid == nullptr || ((in_valid[row >> 6] >> (row & 63)) & 1) != 0)
      len = format_iso_timestamp(text, values[row], with_offset);
    if (len == 0) {
      duckdb_validity_set_row_invalid(out_valid, row);
    } else {
      duckdb_vector_assign_string_element_len(output, row, text, len);
    }
  }
}

void destroy_flag(void*) {}

}  // namespace

std::size_t format_iso_timestamp(char* out, std::int64_t micros, bool with_offset) noexcept {
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t rem = micros % kMicrosPerDay;
  // Division rounds toward zero, so times before 1970 need a borrowed day: -1 becomes day -1 with
  // 86399999999 microseconds, the last one of 1969-12-31.
  if (rem < 0) {
    rem += kMicrosPerDay;
    --days;
  }
  // Days to a civil date (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  // Years here begin on 1 March, which puts the leap day last, and repeat every 146097 days (400
  // years). Subtracting 146096 makes negative z round down. Day 0 gives era 4, yoe 369, doy 306
  // and mp 10: 1 January, whose year is then raised from 1969 to 1970.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Tested before anything is written, as the year must fit two pairs of digits.
  if (year < 1 || year > 9999) return 0;

  const auto y = static_cast<unsigned>(year);
  two(out, y / 100);
  two(out + 2, y % 100);
  out[4] = '-';
  two(out + 5, month);
  out[7] = '-';
  two(out + 8, day);
  out[10] = 'T';
  const auto seconds = static_cast<unsigned>(rem / 1'000'000);
  auto fraction = static_cast<unsigned>(rem % 1'000'000);
  two(out + 11, seconds / 3600);
  out[13] = ':';
  two(out + 14, seconds / 60 % 60);
  out[16] = ':';
  two(out + 17, seconds % 60);
  std::size_t n = 19;
  if (fraction != 0) {
    out[n++] = '.';
    unsigned digits = 6;
    // Ends because fraction is not zero. 1230 shrinks to 123 with digits at 5, and filling from
    // the right keeps the leading zeros: .00123.
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    for (unsigned i = digits; i > 0; --i) {
      out[n + i - 1] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    n += digits;
  }
  if (with_offset) {
    // With a full fraction this makes 19 + 7 + 6 = 32 bytes, exactly kIsoTimestampMax. No
    // terminator is added, so the length must travel with the text.
    for (char c : std::string_view("+00:00")) out[n++] = c;
  }
  return n;
}

std::expected<void, std::string> register_iso_timestamps(duckdb_connection conn) {
  // The engine keeps a pointer to one of these after this function returns, so they are static and
  // destroy_flag frees nothing.
  static constexpr bool kFlags[] = {false, true};
  const ScalarFunctionSetOwner set(
      duckdb_create_scalar_function_set(std::string(kIsoTimestampFunction).c_str()));
  bool added = true;
  for (const auto& o : kOverloads) {
    const ScalarFunctionOwner f(duckdb_create_scalar_function());
    duckdb_scalar_function_set_name(f.get(), std::string(kIsoTimestampFunction).c_str());
    {
      const LogicalTypeOwner in(duckdb_create_logical_type(o.type));
      const LogicalTypeOwner text(duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR));
      duckdb_scalar_function_add_parameter(f.get(), in.get());
      duckdb_scalar_function_set_return_type(f.get(), text.get());
    }
    duckdb_scalar_function_set_extra_info(
        f.get(), const_cast<bool*>(&kFlags[o.with_offset ? 1 : 0]), destroy_flag);
    duckdb_scalar_function_set_function(f.get(), format_vector);
    // The call comes before added, so both overloads are tried and an earlier failure still
    // counts.
    added = duckdb_add_scalar_function_to_set(set.get(), f.get()) == DuckDBSuccess && added;
  }
  const bool registered =
      added && duckdb_register_scalar_function_set(conn, set.get()) == DuckDBSuccess;
  if (!registered) return std::unexpected("could not register the timestamp text function");
  return {};
}

}  // namespace orvand::engine
