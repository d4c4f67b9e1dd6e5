// A blocking call run on a thread of its own: its result reaches the
// awaiting task, and whatever its work throws reaches the task as a value or
// as the same shortage, never ending the process.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "connection/blocking_call.hpp"

namespace {

using orvandb::Result;

// Runs one call to its end on an io_context of its own; what the awaiting
// task ended with, as its future holds it.
std::future<Result<int>> call(std::function<Result<int>()> work) {
  asio::io_context io;
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<Result<int>> {
    co_return co_await orvandb::blocking_call::run<int>(std::move(work), [] {});
  };
  auto done = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  return done;
}

TEST(BlockingCall, WhatTheWorkEndsWithReachesTheAwaitingTask) {
  struct Case {
    const char* name;
    std::function<Result<int>()> work;
    std::string error;  // empty: the value 7
  };
  const std::vector<Case> cases = {
      {"a value", [] { return Result<int>(7); }, ""},
      {"an error", [] { return Result<int>(std::unexpected(orvandb::Error::internal("no"))); },
       "internal error: no"},
      {"an exception", []() -> Result<int> { throw std::runtime_error("boom"); },
       "internal error: the call failed: boom"},
      {"something not an exception", []() -> Result<int> { throw 3; },
       "internal error: the call failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(c.work).get();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, 7);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

TEST(BlockingCall, MemoryThatRanOutIsThrownAgainInTheAwaitingTask) {
  auto done = call([]() -> Result<int> { throw std::bad_alloc(); });
  EXPECT_THROW(done.get(), std::bad_alloc);
}

}  // namespace
