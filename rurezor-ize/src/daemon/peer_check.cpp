#include "daemon/peer_check.hpp"

#include "platform/peer_owner.hpp"

namespace rurezor::daemon {

bool peer_is_same_user(int fd) {
  return platform::peer_is_same_user(fd);
}

}  // namespace rurezor::daemon
