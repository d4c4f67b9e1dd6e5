#include "orvandb/core/grpc/config.hpp"

namespace orvandb::core::grpc {

GrpcConfig GrpcConfig::from_endpoint(std::string_view endpoint) {
  GrpcConfig c;
  c.endpoint = std::string(endpoint);
  c.use_tls = endpoint.starts_with("https://");
  return c;
}

}  // namespace orvandb::core::grpc
