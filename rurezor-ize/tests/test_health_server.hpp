#pragma once

// A real health listener on a system-chosen loopback port, run on its own
// accept thread for the life of the fixture.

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
    thread_ = std::thread(daemon::health::health_accept_loop, std::move(*listener), state_, info_);
  }
  ~TestHealthServer() {
    state_->request_stop();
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
  std::thread thread_;
};

}  // namespace rurezor::testing
