#pragma once

#include <string>
#include <string_view>

namespace rurezor::server {

/// The statement laid out for display (upper-case keywords, two-space indents);
/// the input unchanged when the layout comes out blank.
std::string format_sql(std::string_view sql);

}  // namespace rurezor::server
