/*
 * Remembers the connection's read-only mode before switching it, so nested scopes must end in
 * reverse order.
 */
#include "engine/read_only_scope.hpp"

#include "orvandb/connection.hpp"

namespace rurezor::engine {

ReadOnlyScope::ReadOnlyScope(orvandb::Connection& connection, bool on)
    : connection_(&connection), before_(connection.read_only()) {
  connection.set_read_only(on);
}

ReadOnlyScope::~ReadOnlyScope() {
  if (connection_) connection_->set_read_only(before_);
}

}  // namespace rurezor::engine
