// The fields of a failed call's status: its code, message and details.

#include "message_fields.hpp"

namespace orvandb::core::grpc::decoding {

// Fields may arrive in any order. A repeated occurrence overwrites the earlier text, and a field
// number not listed is skipped, so it does no harm to decoding. A failure gains a level such as
// ErrorInfo.sqlstate.
Err merge_field(Reader& r, ErrorInfo& m, Key k, int budget) {
  constexpr std::string_view kName = "ErrorInfo";
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.primary_message), kName, "primary_message");
    case 2:
      return at(read_string(r, k.type, m.sqlstate), kName, "sqlstate");
    case 3:
      return at(read_string(r, k.type, m.customer_hint), kName, "customer_hint");
    case 4:
      return at(read_string(r, k.type, m.customer_detail), kName, "customer_detail");
    case 5:
      return at(read_string(r, k.type, m.system_detail), kName, "system_detail");
    case 7:
      return at(read_string(r, k.type, m.error_source), kName, "error_source");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, AnyMessage& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_string(r, k.type, m.type_url), "Any", "type_url");
    case 2:
      // The value is taken as a slice of the reader's input and is not decoded any further here.
      return at(read_bytes(r, k.type, m.value), "Any", "value");
    default:
      return skip(r, k, budget);
  }
}

Err merge_field(Reader& r, GoogleRpcStatus& m, Key k, int budget) {
  switch (k.field) {
    case 1:
      return at(read_i32(r, k.type, m.code), "Status", "code");
    case 2:
      return at(read_string(r, k.type, m.message), "Status", "message");
    case 3: {
      // Each occurrence is one list element, so it is read into a fresh message instead of merging
      // into the last one. It is appended only when it decoded fully, and e has to be tested
      // before it is moved into at.
      AnyMessage any;
      auto e = read_message(r, k.type, any, budget);
      if (!e) m.details.push_back(std::move(any));
      return at(std::move(e), "Status", "details");
    }
    default:
      return skip(r, k, budget);
  }
}

}  // namespace orvandb::core::grpc::decoding
