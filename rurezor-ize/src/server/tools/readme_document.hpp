#pragma once

#include <string_view>

namespace rurezor::server::tools {

/// The Markdown guide for the assistant: UTF-8, every line ending with a line feed.
std::string_view readme_document();

}  // namespace rurezor::server::tools
