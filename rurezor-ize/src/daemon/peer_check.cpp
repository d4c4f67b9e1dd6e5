#include "daemon/peer_check.hpp"

#include "orvandb/core/net/peer_owner.hpp"

namespace rurezor::daemon {

bool peer_is_same_user(int fd) {
  return orvandb::core::net::peer_is_same_user(fd);
}

}  // namespace rurezor::daemon
