#pragma once

#include <utility>

namespace orvandb {
class Connection;
}

namespace rurezor::engine {

/// Runs the connection's statements read-only in the engine until released
/// (a statement that would change any database then fails with 25006), or,
/// with `on` false, lets them write; the mode before comes back on release.
/// Move-only; a moved-from scope restores nothing.
class ReadOnlyScope {
 public:
  ReadOnlyScope(orvandb::Connection& connection, bool on = true);
  ReadOnlyScope(ReadOnlyScope&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)), before_(other.before_) {}
  ReadOnlyScope& operator=(ReadOnlyScope&&) = delete;
  ReadOnlyScope(const ReadOnlyScope&) = delete;
  ~ReadOnlyScope();

 private:
  orvandb::Connection* connection_;
  bool before_;
};

}  // namespace rurezor::engine
