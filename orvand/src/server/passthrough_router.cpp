/*
 * Passes statements on with their text unchanged: the router splits a text into statements and
 * opens a scope for each session, and the scope's dispatch labels a statement with a class and a
 * tag taken from its leading words. A COPY that names STDIN or STDOUT may be refused instead. The
 * scope holds no state, so the end of a transaction needs no work from it.
 */
#include "server/statement_router.hpp"
#include "sql/leading_words.hpp"
#include "sql/split.hpp"

#include "orvandb/core/protocol/codes.hpp"

namespace orvand::server {
namespace {

namespace state = orvandb::core::protocol::sqlstate;

// No parsing is done: the first word picks the class, and text without a leading word falls to
// Other with an empty tag. The SQL is copied, so the result outlives the caller's view.
engine::Run classify(std::string_view sql) {
  engine::Run run;
  run.sql = std::string(sql);
  // Six words leave room for the modifiers between CREATE and the kind of object.
  auto w = sql::leading_words(sql, 6);
  std::string first = w.empty() ? std::string() : w[0];
  using C = engine::StatementClass;
  if (first == "SELECT" || first == "WITH" || first == "VALUES" || first == "SHOW" ||
      first == "EXPLAIN" || first == "TABLE" || first == "FROM" || first == "DESCRIBE" ||
      first == "SUMMARIZE" || first == "PIVOT" || first == "UNPIVOT") {
    run.cls = C::Select;
    // Statements that answer with rows share one tag, so SHOW and EXPLAIN report SELECT as well.
    run.tag = "SELECT";
  } else if (first == "INSERT") {
    run.cls = C::Insert;
    run.tag = "INSERT";
  } else if (first == "UPDATE") {
    run.cls = C::Update;
    run.tag = "UPDATE";
  } else if (first == "DELETE") {
    run.cls = C::Delete;
    run.tag = "DELETE";
  } else if (first == "MERGE") {
    run.cls = C::Merge;
    run.tag = "MERGE";
  } else if (first == "COPY") {
    run.cls = C::Copy;
    run.tag = "COPY";
  } else if (first == "BEGIN" || first == "START") {
    run.cls = C::Begin;
    run.tag = "BEGIN";
  } else if (first == "COMMIT" || first == "END") {
    run.cls = C::Commit;
    run.tag = "COMMIT";
  } else if (first == "ROLLBACK" || first == "ABORT") {
    run.cls = C::Rollback;
    run.tag = "ROLLBACK";
  } else if (first == "SET" || first == "RESET") {
    run.cls = C::Set;
    run.tag = first;
  } else if (first == "CREATE" || first == "DROP" || first == "ALTER") {
    run.cls = C::Ddl;
    // Steps over modifiers so that the tag names the kind of object: CREATE OR REPLACE TEMP VIEW
    // stops at i = 4 and gives "CREATE VIEW". When no word is left, the tag is the first word
    // alone.
    std::size_t i = 1;
    while (i < w.size() && (w[i] == "OR" || w[i] == "REPLACE" || w[i] == "TEMP" ||
                            w[i] == "TEMPORARY" || w[i] == "UNIQUE" || w[i] == "PERSISTENT")) {
      ++i;
    }
    run.tag = first + (i < w.size() ? " " + w[i] : std::string());
  } else {
    run.cls = C::Other;
    run.tag = first;
  }
  return run;
}

class PassthroughScope final : public SessionScope {
 public:
  engine::Outcome dispatch(duckdb_connection, std::string_view statement,
                           engine::TxnMode) override {
    engine::Run run = classify(statement);
    if (run.cls == engine::StatementClass::Copy) {
      auto w = sql::leading_words(statement, 64);
      // The bound is written i + 1 because w.size() - 1 would wrap round for an empty list. COPY t
      // FROM STDIN matches at i = 2.
      for (std::size_t i = 0; i + 1 < w.size(); ++i) {
        if ((w[i] == "FROM" && w[i + 1] == "STDIN") || (w[i] == "TO" && w[i + 1] == "STDOUT")) {
          return engine::Refuse{
              std::string(state::kSyntaxError),
              "COPY " + w[i] + " " + w[i + 1] + " is not supported by this engine"};
        }
      }
    }
    return run;
  }
  [[nodiscard]] std::string scrub(std::string message) const override { return message; }
  [[nodiscard]] std::string column_name(std::string_view engine_name) const override {
    // DuckDB names an unaliased count(*) column count_star(); PostgreSQL clients know it as count.
    if (engine_name == "count_star()") return "count";
    return std::string(engine_name);
  }
  void on_transaction_end() override {}
};

class PassthroughRouter final : public StatementRouter {
 public:
  [[nodiscard]] std::variant<std::vector<std::string>, engine::Refuse> split(
      std::string_view text) const override {
    auto parts = sql::split_statements(text);
    if (!parts) return engine::Refuse{parts.error().sqlstate, parts.error().message};
    // Moves the list out of the expected, which would otherwise be copied into the variant.
    return std::move(*parts);
  }
  [[nodiscard]] engine::Refuse several_statements(std::size_t count) const override {
    return engine::Refuse{std::string(state::kFeatureNotSupported),
                          "several SQL statements were sent in one call (" + std::to_string(count) +
                              "); send one statement per call"};
  }
  [[nodiscard]] bool handled_by_shim(std::string_view) const override { return false; }
  std::expected<std::unique_ptr<SessionScope>, std::string> open_session(duckdb_connection,
                                                                         std::uint64_t,
                                                                         int) override {
    // The arguments are ignored, since the scope keeps nothing about its session.
    return std::make_unique<PassthroughScope>();
  }
};

}  // namespace

std::unique_ptr<StatementRouter> make_passthrough_router() {
  return std::make_unique<PassthroughRouter>();
}

}  // namespace orvand::server
