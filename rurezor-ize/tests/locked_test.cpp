// The session's blocking lock tells a thread that asked to be told before it
// waits (the one serving a request while it still reads the input) when
// another holder has the lock, and only then.
#include "server/locked.hpp"

#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "platform/wait_notice.hpp"

namespace rurezor::server {
namespace {

TEST(Locked, GivesTheWaitNoticeOnlyWhenAnotherHolderHasIt) {
  Locked<int> value(1);
  {
    platform::WaitNotice notice([]() noexcept {});
    auto free = value.lock();
    EXPECT_FALSE(notice.given());
  }
  auto held = value.lock();
  std::latch noticed{1};
  std::thread waiter([&] {
    platform::WaitNotice notice([&]() noexcept { noticed.count_down(); });
    auto guard = value.lock();
    EXPECT_TRUE(notice.given());
    *guard = 2;
  });
  noticed.wait();
  EXPECT_EQ(*held, 1);
  held.unlock();
  waiter.join();
  EXPECT_EQ(*value.lock(), 2);
}

}  // namespace
}  // namespace rurezor::server
