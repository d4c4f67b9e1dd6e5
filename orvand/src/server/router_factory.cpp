#include "server/router_factory.hpp"

namespace orvand::server {

std::expected<std::unique_ptr<StatementRouter>, std::string> make_router(Engine&,
                                                                         const std::string&) {
  return make_passthrough_router();
}

}  // namespace orvand::server
