#pragma once
// Running coroutines to completion from a test body.

#include <exception>
#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace orvandb::test {

/// Fails the test and leaves the coroutine when `cond` is false.
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "expected true: " << #cond; \
    co_return;                                   \
  }

/// Runs `body` on `io` until nothing is left to do; an exception that
/// escapes the coroutine fails the test.
inline void run_async(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  std::exception_ptr escaped;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) { escaped = e; });
  io.run();
  io.restart();
  if (escaped) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception escaped the coroutine: " << e.what();
    }
  }
}

inline void run_async(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  run_async(io, std::move(body));
}

}  // namespace orvandb::test
