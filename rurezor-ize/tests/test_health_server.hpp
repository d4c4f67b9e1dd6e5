#pragma once

// A real health listener on a system-chosen loopback port, run on its own
// accept thread for the life of the fixture.

#include <latch>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/health.hpp"

namespace rurezor::testing {

class TestHealthServer {
 public:
  explicit TestHealthServer(daemon::DaemonInfo info = {}) {
    auto listener = daemon::health::bind_health_listener(0);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message);
    port_ = listener->port;
    info.health_port = port_;
    state_ = daemon::HealthState::make();
    info_ = std::make_shared<daemon::SharedDaemonInfo>(info);
    // The accept loop ends as soon as a client stops the server, which the
    // code under test does before it forks a daemon of its own. The thread
    // then stays alive until it is joined: a finished, unjoined thread at the
    // moment of a fork is inherited by the child, and ThreadSanitizer reports
    // it as leaked when that child exits.
    thread_ = std::thread([this, listener = std::move(*listener), state = state_,
                           info = info_]() mutable {
      daemon::health::health_accept_loop(std::move(listener), std::move(state), std::move(info));
      joining_.wait();
    });
  }
  ~TestHealthServer() {
    state_->request_stop();
    joining_.count_down();
    thread_.join();
  }
  TestHealthServer(const TestHealthServer&) = delete;
  TestHealthServer& operator=(const TestHealthServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] daemon::HealthState& state() { return *state_; }
  [[nodiscard]] daemon::SharedDaemonInfo& info() { return *info_; }

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<daemon::HealthState> state_;
  std::shared_ptr<daemon::SharedDaemonInfo> info_;
  std::latch joining_{1};
  std::thread thread_;
};

}  // namespace rurezor::testing
