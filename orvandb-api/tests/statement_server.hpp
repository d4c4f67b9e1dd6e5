/*
 * Runs a one-client server on a background thread: it completes the login exchange, then reads one
 * query at a time, records its text, asks the policy for a verdict and replies. The test's thread
 * reads the recorded statements or cuts the connection while that thread works, so both share the
 * list and the client descriptor under one mutex. Serving ends when the client disconnects, is
 * hung up on, or sends anything but a simple query.
 */
#pragma once
// A minimal wire-protocol peer for checking exactly which statements a
// connection sends: it accepts one client, lets it in without a password and
// answers every simple query with success or with the SQLSTATE a test picks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvandb/core/protocol/codes.hpp"

namespace orvandb::testing {

class StatementServer {
 public:
  /// Answers a statement: nothing for success, else the SQLSTATE to fail with.
  using Policy = std::function<std::optional<std::string>(const std::string& sql)>;

  // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  explicit StatementServer(Policy policy) : policy_(std::move(policy)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener wakes a thread still waiting in accept, but does not touch an
  // accepted client. The client must therefore have closed, or hang_up been called, or the join
  // waits on.
  ~StatementServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  [[nodiscard]] std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::vector<std::string> statements() {
    std::lock_guard lock(mutex_);
    return statements_;
  }
  /// Closes the client's connection from this side, as a server going away.
  void hang_up() {
    // Holding the lock keeps the descriptor from being closed and reused during the shutdown; the
    // serving thread clears client_ before closing it.
    std::lock_guard lock(mutex_);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }

 private:
  // TCP may deliver a message in pieces, so this loops until n bytes have arrived. Disconnection
  // and errors both return false.
  static bool read_exact(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  static void put_i32(std::string& out, std::int32_t v) {
    const std::uint32_t u = htonl(static_cast<std::uint32_t>(v));
    out.append(reinterpret_cast<const char*>(&u), 4);
  }

  static void message(std::string& out, char tag, const std::string& body) {
    out.push_back(tag);
    // The length counts its own four bytes but not the tag: a one-byte body is sent with length 5.
    put_i32(out, static_cast<std::int32_t>(body.size() + 4));
    out += body;
  }

  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      client_ = fd;
    }
    namespace p = core::protocol;
    std::uint32_t len = 0;
    if (read_exact(fd, &len, 4)) {
      std::string startup(ntohl(len) - 4, '\0');
      if (read_exact(fd, startup.data(), startup.size())) {
        std::string out, body;
        put_i32(body, p::auth::kOk);
        message(out, p::tag::kAuthentication, body);
        body.clear();
        put_i32(body, 1);
        put_i32(body, 2);
        message(out, p::tag::kBackendKeyData, body);
        message(out, p::tag::kReadyForQuery, std::string(1, p::txn::kIdle));
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        loop(fd);
      }
    }
    {
      std::lock_guard lock(mutex_);
      client_ = -1;
    }
    ::close(fd);
  }

  void loop(int fd) {
    namespace p = core::protocol;
    while (true) {
      char tag = 0;
      std::uint32_t len = 0;
      if (!read_exact(fd, &tag, 1) || !read_exact(fd, &len, 4)) return;
      std::string body(ntohl(len) - 4, '\0');
      if (!read_exact(fd, body.data(), body.size())) return;
      if (tag != p::tag::kQuery) return;
      const std::string sql = body.substr(0, body.find('\0'));
      {
        // Recorded before the reply is sent, so a client that has its answer will find the
        // statement in the list.
        std::lock_guard lock(mutex_);
        statements_.push_back(sql);
      }
      std::string out;
      // The policy runs on the serving thread with the mutex released.
      if (auto state = policy_(sql)) {
        std::string fields;
        for (auto [code, text] : {std::pair{p::field::kSeverity, std::string("ERROR")},
                                  std::pair{p::field::kSeverityNonLocalized, std::string("ERROR")},
                                  std::pair{p::field::kSqlState, *state},
                                  std::pair{p::field::kMessage, "refused: " + sql}}) {
          fields.push_back(code);
          fields += text;
          fields.push_back('\0');
        }
        // Each field ends with a zero byte, and this extra one ends the list.
        fields.push_back('\0');
        message(out, p::tag::kErrorResponse, fields);
      } else {
        message(out, p::tag::kCommandComplete, std::string("OK") + '\0');
      }
      // The state is idle after every statement, even after an error or a BEGIN.
      message(out, p::tag::kReadyForQuery, std::string(1, p::txn::kIdle));
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }

  Policy policy_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> statements_;
  int client_ = -1;
};

}  // namespace orvandb::testing
