#pragma once
// Encoders for the messages the engine sends. Each appends one complete
// message to the buffer.

#include <cstdint>
#include <span>
#include <string_view>

#include "wire/out_buffer.hpp"

namespace orvand::wire {

enum class Severity : std::uint8_t { Error, Fatal, Warning, Notice };

struct FieldInfo {
  std::string_view name;
  std::uint32_t type_oid = 0;
  std::int16_t type_size = -1;
  std::int32_t type_modifier = -1;
  std::int16_t format = 0;
};

void auth_request(OutBuffer& out, std::int32_t code, std::string_view data = {});
void backend_key_data(OutBuffer& out, std::int32_t pid, std::int32_t secret);
void parameter_status(OutBuffer& out, std::string_view name, std::string_view value);
void ready_for_query(OutBuffer& out, char status);
void command_complete(OutBuffer& out, std::string_view tag);
void empty_query_response(OutBuffer& out);
void parse_complete(OutBuffer& out);
void bind_complete(OutBuffer& out);
void close_complete(OutBuffer& out);
void no_data(OutBuffer& out);
void portal_suspended(OutBuffer& out);
/// The type OID of each parameter of a prepared statement.
void parameter_description(OutBuffer& out, std::span<const std::uint32_t> oids);
void copy_in_response(OutBuffer& out, std::uint16_t columns);
/// Messages are cut at 2,000 bytes (at a UTF-8 boundary).
void error_response(OutBuffer& out, Severity severity, std::string_view sqlstate,
                    std::string_view message);
void notice_response(OutBuffer& out, Severity severity, std::string_view sqlstate,
                     std::string_view message);

/// RowDescription: call begin, one field per column, then end.
std::size_t row_description_begin(OutBuffer& out, std::uint16_t count);
void row_description_field(OutBuffer& out, const FieldInfo& f);

}  // namespace orvand::wire
