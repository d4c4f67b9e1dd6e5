#include "app/runtime.hpp"

#include <system_error>

namespace rurezor::app {
namespace {

// A pool large enough that a few long blocking calls never starve the rest.
constexpr std::size_t kBlockingThreads = 16;

}  // namespace

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  try {
    std::unique_ptr<Runtime> rt(new Runtime());
    rt->blocking_ = std::make_unique<asio::thread_pool>(kBlockingThreads);
    return rt;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Runtime::~Runtime() {
  if (blocking_) blocking_->join();
}

}  // namespace rurezor::app
