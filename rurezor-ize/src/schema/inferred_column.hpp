// One column of a load as inference (or a schema override) decided it.
#pragma once

#include <string>

namespace rurezor::schema {

struct InferredColumn {
  std::string name;
  /// An SQL type name ("BIGINT", "NUMERIC(18, 2)", "TEXT" …) as written into DDL.
  std::string type_name;
  bool nullable = true;

  bool operator==(const InferredColumn&) const = default;
};

}  // namespace rurezor::schema
