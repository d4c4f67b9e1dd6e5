#include "app/runtime.hpp"

#include <pthread.h>

#include <system_error>

namespace rurezor::app {
namespace {

// A pool large enough that a few long blocking calls never starve the rest.
constexpr std::size_t kBlockingThreads = 16;

}  // namespace

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  try {
    std::unique_ptr<Runtime> rt(new Runtime());
    rt->work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        rt->io_.get_executor());
    rt->blocking_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) n = 1;
    for (unsigned i = 0; i < n; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] {
        pthread_setname_np(pthread_self(), "rt-worker");
        io->run();
      });
    }
    return rt;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (blocking_) blocking_->join();
}

}  // namespace rurezor::app
