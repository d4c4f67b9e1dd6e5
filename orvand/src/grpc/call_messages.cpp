/*
 * Turns errors, encoded messages and column types into what a gRPC call sends. sql_error puts the
 * same SQLSTATE and text into the status message and its encoded details, to_buffer hands a
 * string's storage to gRPC, and describe translates a column plan into a type tag and modifier.
 */
#include "grpc/call_messages.hpp"

#include <fmt/format.h>

#include "encode/column_plan.hpp"
#include "orvandb/core/protocol/codes.hpp"

namespace orvand::grpc_service {

namespace pb = orvandb::core::grpc;
namespace state = orvandb::core::protocol::sqlstate;

::grpc::Status sql_error(::grpc::StatusCode code, std::string_view sqlstate,
                         std::string_view message) {
  // A refused write answers as the service's other refusals of writes do.
  if (code == ::grpc::StatusCode::UNKNOWN && sqlstate == state::kReadOnlyTransaction)
    code = ::grpc::StatusCode::UNIMPLEMENTED;
  pb::ErrorInfo info;
  info.primary_message = std::string(message);
  info.sqlstate = std::string(sqlstate);
  pb::GoogleRpcStatus rpc;
  rpc.code = static_cast<std::int32_t>(code);
  rpc.message = std::string(message);
  rpc.details.push_back({fmt::format("type.googleapis.com/{}", pb::kErrorInfoTypeName),
                         pb::SharedBytes::from_string(pb::encode(info))});
  return ::grpc::Status(
      code, fmt::format("<sqlstate>{}</sqlstate><primary>{}</primary>", sqlstate, message),
      pb::encode(rpc));
}

::grpc::ByteBuffer to_buffer(std::string bytes) {
  // The string moves to the heap because the slice only points at its bytes; the slice's callback
  // deletes it once gRPC drops the last reference.
  auto* owned = new std::string(std::move(bytes));
  ::grpc::Slice slice(
      owned->data(), owned->size(), [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return ::grpc::ByteBuffer(&slice, 1);
}

pb::ColumnDescription describe(duckdb_logical_type type, std::string name) {
  auto plan = encode::plan_column(type, std::move(name));
  pb::SqlTypeMessage t;
  t.tag = static_cast<std::int32_t>(plan.oid);
  if (plan.oid == 1700) {
    t.modifier = pb::NumericModifier{plan.width, plan.scale};
  } else if (plan.typmod >= 0) {
    // A typmod of 0 still counts as a modifier; only a negative one is sent as Empty.
    t.modifier = std::int32_t{plan.typmod};
  } else {
    t.modifier = pb::Empty{};
  }
  return pb::ColumnDescription{plan.name, t};
}

}  // namespace orvand::grpc_service
