/*
 * A type text is known exactly when the schema parser accepts it.
 */
#include "sql/type_names.hpp"

#include "schema/type_names.hpp"

namespace rurezor::engine {

bool is_known_type_name(std::string_view type_text) {
  return schema::parse_sql_type(type_text).has_value();
}

}  // namespace rurezor::engine
