#pragma once
// The statement router the program runs with.

#include <expected>
#include <memory>
#include <string>

#include "server/engine.hpp"
#include "server/statement_router.hpp"

namespace orvand::server {

std::expected<std::unique_ptr<StatementRouter>, std::string> make_router(
    Engine& engine, const std::string& init_user);

}  // namespace orvand::server
