/*
 * Connects the server's router and session interfaces to the shim's free functions. The factory
 * sets up the engine database and hands a registry to one router, whose split and classification
 * calls need no session. Opening a session has the registry build a namespace, which a scope then
 * owns and passes to the shim with each call that depends on the session. Per-connection state
 * therefore stays in the namespace, while the registry is shared by every scope.
 */
#include "shim/namespace_router.hpp"

#include "engine/handles.hpp"
#include "shim/engine_wide.hpp"
#include "shim/stored_reads.hpp"

#include "shim/namespace/registry.hpp"
#include "shim/namespace/session_namespace.hpp"

namespace orvand::shim {

namespace {

class NamespaceScope final : public server::SessionScope {
 public:
  explicit NamespaceScope(std::unique_ptr<SessionNamespace> ns) : ns_(std::move(ns)) {}
  engine::Outcome dispatch(duckdb_connection conn, std::string_view statement,
                           engine::TxnMode mode) override {
    return shim::dispatch(*ns_, conn, statement, mode);
  }
  [[nodiscard]] std::string scrub(std::string message) const override {
    return shim::scrub(*ns_, std::move(message));
  }
  [[nodiscard]] std::optional<engine::ShimError> take_failed_in_engine() override {
    return ns_->take_failed_in_engine();
  }
  [[nodiscard]] std::string column_name(std::string_view engine_name) const override {
    return shim::column_name(*ns_, engine_name);
  }
  void on_transaction_end() override { shim::on_transaction_end(*ns_); }
  void settled() override { shim::settle(*ns_); }
  [[nodiscard]] bool read_only() const override { return ns_->read_only_session(); }
  [[nodiscard]] std::string pin_statement() const override { return ns_->pin_statement(); }
  [[nodiscard]] std::uint32_t statement_timeout_ms() const override {
    return ns_->statement_timeout_ms();
  }

 private:
  // Destroying the scope destroys the namespace, which releases its database references, so the
  // session's open transaction must be rolled back before that.
  std::unique_ptr<SessionNamespace> ns_;
};

class NamespaceRouter final : public server::StatementRouter {
 public:
  explicit NamespaceRouter(std::unique_ptr<Registry> registry) : registry_(std::move(registry)) {}
  [[nodiscard]] std::variant<std::vector<std::string>, engine::Refuse> split(
      std::string_view text) const override {
    return shim::split(text);
  }
  [[nodiscard]] engine::Refuse several_statements(std::size_t count) const override {
    return shim::several_statements(count);
  }
  [[nodiscard]] bool handled_by_shim(std::string_view statement) const override {
    return shim::handled_by_shim(statement);
  }
  std::expected<std::unique_ptr<server::SessionScope>, std::string> open_session(
      duckdb_connection conn, std::uint64_t id, int client_fd) override {
    auto ns = registry_->open_session(conn, id, client_fd);
    // The registry's error text goes back unchanged and no scope is made.
    if (!ns) return std::unexpected(ns.error());
    return std::make_unique<NamespaceScope>(std::move(*ns));
  }

 private:
  // Each namespace keeps a plain reference to this registry, so the router must outlive every
  // scope it opened.
  std::unique_ptr<Registry> registry_;
};

}  // namespace

std::expected<std::unique_ptr<server::StatementRouter>, std::string> make_namespace_router(
    duckdb_database db, const std::string& init_user) {
  // Held locally until the last step succeeds: an early return below destroys it, and no
  // half-prepared router gets out.
  auto registry = Registry::create(db, RegistryOptions{init_user});
  if (!registry) return std::unexpected(registry.error());
  if (auto loaded = load_engine_functions(db); !loaded) return std::unexpected(loaded.error());
  engine::ConnectionOwner conn;
  if (duckdb_connect(db, conn.out()) != DuckDBSuccess)
    return std::unexpected(std::string("could not connect to the engine"));
  auto installed = install_stored_reads(conn.get());
  // The setup connection is closed before the result is examined, so success and failure both
  // leave it closed.
  conn.reset();
  if (!installed) return std::unexpected(installed.error());
  return std::make_unique<NamespaceRouter>(std::move(*registry));
}

}  // namespace orvand::shim
