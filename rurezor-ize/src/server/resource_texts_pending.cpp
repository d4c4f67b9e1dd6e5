// The readme and CSV sample texts are built by the workspace layer; until it
// is in this build, both reads answer why they cannot be served.

#include "server/resources.hpp"

namespace rurezor::server {

Result<std::string> workspace_readme_text(const Json&, const std::vector<Json>&) {
  return std::unexpected(errors::McpError::make(
      errors::ErrorCode::InternalError, "The workspace readme is not available in this build."));
}

Result<std::string> csv_sample_text(const Json&) {
  return std::unexpected(errors::McpError::make(errors::ErrorCode::InternalError,
                                                "The CSV sample is not available in this build."));
}

}  // namespace rurezor::server
