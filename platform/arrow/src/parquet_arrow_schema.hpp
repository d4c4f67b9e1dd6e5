#pragma once
// A Parquet file's flat list of schema elements as the tree of Arrow fields
// it describes: leaves typed by their physical, logical and converted
// types; groups as lists, maps or structs.

#include <vector>

#include "platform/arrow/error.hpp"
#include "platform/arrow/parquet_footer.hpp"
#include "platform/arrow/schema.hpp"

namespace platform::arrow {

/// The fields under the root element (elements[0]); refused where the
/// groups' child counts do not add up to the elements.
ArrowResult<Schema> arrow_schema_of_elements(const std::vector<ParquetSchemaElement>& elements);

}  // namespace platform::arrow
