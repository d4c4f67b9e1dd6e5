/*
 * Forwards to the namespace router, handing it the engine's database rather than the engine
 * itself.
 */
#include "server/router_factory.hpp"

#include "shim/namespace_router.hpp"

namespace orvand::server {

std::expected<std::unique_ptr<StatementRouter>, std::string> make_router(
    Engine& engine, const std::string& init_user) {
  return shim::make_namespace_router(engine.database(), init_user);
}

}  // namespace orvand::server
