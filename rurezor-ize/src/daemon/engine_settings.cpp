/*
 * Builds the one set of engine start parameters; the log folder comes from the caller and the
 * memory limit is worked out at each call.
 */
#include "daemon/engine_settings.hpp"

#include "daemon/memory_share.hpp"

namespace rurezor::daemon {

orvandb::ServerParameters engine_server_parameters(const std::filesystem::path& log_dir) {
  orvandb::ServerParameters params;
  params.use_tcp = true;
  params.set("log_file_max_count", "2");
  params.set("log_file_size_limit", "100M");
  params.set("log_dir", log_dir.string());
  params.set("memory_limit", engine_memory_limit());
  return params;
}

}  // namespace rurezor::daemon
