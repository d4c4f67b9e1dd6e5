#pragma once
// Starts the built engine the way the system does: a callback listener on
// loopback, `orvand run --callback-connection ... --listen-connection ...`,
// then the length byte and descriptor read from the accepted connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support/run_process.hpp"
#include "test_support/temp_dir.hpp"

namespace orvand::testing {

inline std::string orvand_path() {
  const char* p = std::getenv("ORVAND_PATH");
  if (!p || !*p)
    throw std::runtime_error("ORVAND_PATH is not set: the test needs the built orvand binary");
  return p;
}

class OrvandProcess {
 public:
  /// Starts the engine with the system's switches plus `extra`; its log goes
  /// to `log_dir`, or to a folder of its own removed at the end.
  explicit OrvandProcess(std::vector<std::string> extra = {}, std::filesystem::path log_dir = {}) {
    if (log_dir.empty()) {
      own_log_dir_.emplace("orvand-test");
      log_dir = own_log_dir_->path();
    }
    log_dir_ = log_dir;
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0) {
      throw std::runtime_error("callback listener failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    int cb_port = ntohs(a.sin_port);
    std::vector<std::string> args = {"run",
                                     "--callback-connection",
                                     "qnl.tcp://127.0.0.1:" + std::to_string(cb_port),
                                     "--listen-connection",
                                     "qnl.tcp://localhost:0",
                                     "--init-user=quenlo_internal_user",
                                     "--language=en_US",
                                     "--log-config=file,json,all,orvand,0",
                                     "--date-style=MDY",
                                     "--date-style-lenient=false",
                                     "--log-dir=/nonexistent-first-dir",
                                     "--no-password",
                                     "--default-database-version=3",
                                     "--log-file-max-count=2",
                                     "--log-file-size-limit=100M",
                                     "--log-dir=" + log_dir_.string()};
    for (auto& e : extra) args.push_back(std::move(e));
    child_.emplace(test_support::ChildProcess::Options{orvand_path(), std::move(args), {}, {}, {}});
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) {
      ::close(lfd);
      throw std::runtime_error("orvand did not connect back");
    }
    callback_ = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    unsigned char n = 0;
    if (::recv(callback_, &n, 1, MSG_WAITALL) != 1 || n == 0)
      throw std::runtime_error("no descriptor length");
    descriptor_.resize(n);
    if (::recv(callback_, descriptor_.data(), n, MSG_WAITALL) != n)
      throw std::runtime_error("short descriptor");
    auto colon = descriptor_.rfind(':');
    port_ = std::stoi(descriptor_.substr(colon + 1));
  }

  // Given the time of an orderly end once its callback connection is gone,
  // then killed (by the child's own end).
  ~OrvandProcess() {
    close_callback();
    if (child_) child_->wait(std::chrono::seconds(6));
  }

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& descriptor() const { return descriptor_; }
  [[nodiscard]] pid_t pid() const { return child_->pid(); }
  [[nodiscard]] const std::filesystem::path& log_dir() const { return log_dir_; }
  [[nodiscard]] std::string conninfo(const std::string& user = "quenlo_internal_user") const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user + " sslmode=disable";
  }

  void close_callback() {
    if (callback_ >= 0) {
      ::shutdown(callback_, SHUT_RDWR);
      ::close(callback_);
      callback_ = -1;
    }
  }

  /// Waits for the process to end; true with its status when it did.
  bool wait_exit(std::chrono::milliseconds limit) { return child_->wait(limit); }
  /// The status as waitpid gave it.
  [[nodiscard]] int exit_status() const { return child_->wait_status(); }

  [[nodiscard]] std::string log_text() const {
    std::ifstream in(log_dir_ / "orvand.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::optional<test_support::TempDir> own_log_dir_;
  std::filesystem::path log_dir_;
  std::optional<test_support::ChildProcess> child_;
  int callback_ = -1;
  int port_ = 0;
  std::string descriptor_;
};

/// Runs a command with a shell, returning its output (stdout and stderr) and exit code.
struct CommandResult {
  int code = -1;
  std::string output;
};
inline CommandResult run_command(const std::string& cmd) {
  test_support::ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", cmd + " 2>&1"};
  o.timeout = std::chrono::seconds(300);
  auto r = test_support::run_program(o);
  return {r.status, std::move(r.out) + r.err};
}

}  // namespace orvand::testing
