#include "server/session.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "encode/column_plan.hpp"
#include "encode/row_encoder.hpp"
#include "orvandb/core/net/peer_owner.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "process/log.hpp"
#include "server/arrow_copy_in.hpp"
#include "server/arrow_copy_out.hpp"
#include "server/leading_words.hpp"
#include "server/server.hpp"
#include "server/statement_owner.hpp"
#include "sql/error_map.hpp"
#include "wire/auth.hpp"
#include "wire/backend.hpp"
#include "wire/frontend.hpp"
#include "wire/socket_stream.hpp"
#include "wire/startup_reader.hpp"

namespace orvand::server {
namespace {

namespace proto = orvandb::core::protocol;
namespace state = proto::sqlstate;
using shim::StatementClass;

constexpr std::size_t kFlushThreshold = 256 * 1024;
constexpr std::size_t kMaxResultColumns = 32767;
constexpr std::size_t kLoggedSqlChars = 1000;

enum class Tx : std::uint8_t { Idle, Block, Failed };

struct SentError {
  std::string sqlstate;
  std::string message;
};

struct Prepared {
  enum class Kind : std::uint8_t { Empty, Engine, Shim, Control, Reply } kind = Kind::Empty;
  std::string text;
  Control control = Control::None;
  std::string reply_tag;
  std::optional<shim::Run> run;
  PreparedOwner stmt;
  std::vector<encode::ColumnPlan> plans;
  bool count_result = false;
  idx_t nparams = 0;
};

struct Stream {
  ResultOwner result;
  std::unique_ptr<encode::RowEncoder> encoder;
  ChunkOwner chunk;
  idx_t offset = 0;
  idx_t size = 0;
  std::uint64_t rows = 0;
};

struct Portal {
  std::shared_ptr<Prepared> prepared;
  std::vector<std::int16_t> formats;
  std::vector<std::optional<std::string>> params;
  std::unique_ptr<Stream> stream;
  bool started = false;
  bool done = false;
  bool invalidated = false;
  std::string done_tag;
};

enum class Exec : std::uint8_t { Done, Suspended, Error, Gone };

bool has_word(std::string_view sql, std::string_view word) {
  // Whole-word, case-insensitive; good enough to tell a RETURNING clause.
  for (std::size_t i = 0; i + word.size() <= sql.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < word.size() && match; ++j) {
      match = std::toupper(static_cast<unsigned char>(sql[i + j])) == word[j];
    }
    if (!match) continue;
    bool left =
        i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_');
    std::size_t e = i + word.size();
    bool right =
        e == sql.size() || !(std::isalnum(static_cast<unsigned char>(sql[e])) || sql[e] == '_');
    if (left && right) return true;
  }
  return false;
}

bool is_counted_verb(std::string_view v) {
  return v == "SELECT" || v == "INSERT" || v == "UPDATE" || v == "DELETE" || v == "MERGE" ||
         v == "COPY";
}

std::string verb_of(const shim::Run& run) {
  switch (run.cls) {
    case StatementClass::Select:
      return "SELECT";
    case StatementClass::Insert:
      return "INSERT";
    case StatementClass::Update:
      return "UPDATE";
    case StatementClass::Delete:
      return "DELETE";
    case StatementClass::Merge:
      return "MERGE";
    case StatementClass::Copy:
      return "COPY";
    case StatementClass::CreateAs:
      return "SELECT";
    default:
      break;
  }
  if (!run.tag.empty()) return run.tag;
  auto w = leading_words(run.sql, 2);
  return w.empty() ? std::string("OK") : w[0];
}

std::string make_tag(const std::string& verb, std::uint64_t count) {
  if (verb == "INSERT") return "INSERT 0 " + std::to_string(count);
  return verb + " " + std::to_string(count);
}

std::string cut_sql(std::string_view sql) {
  if (sql.size() <= kLoggedSqlChars) return std::string(sql);
  std::size_t n = kLoggedSqlChars;
  while (n > 0 && (static_cast<unsigned char>(sql[n]) & 0xC0) == 0x80) --n;
  return std::string(sql.substr(0, n)) + "...";
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

class Session {
 public:
  Session(Server& server, std::shared_ptr<SessionControl> control, wire::UniqueFd fd)
      : server_(server), ctl_(std::move(control)), io_(std::move(fd), &ctl_->stop) {}

  void run() {
    if (startup()) {
      process::log_info("session-open", {{"session", ctl_->id}, {"user", user_}});
      loop();
      process::log_info("session-close", {{"session", ctl_->id}});
    }
    cleanup();
    if (!out_.empty()) flush();
    io_.shutdown();
  }

 private:
  // ---- output -------------------------------------------------------------
  bool flush() {
    if (out_.empty()) return true;
    wire::IoStatus s = io_.write_all(out_.data(), out_.size());
    out_.clear();
    if (s != wire::IoStatus::Ok) {
      gone_ = true;
      return false;
    }
    return true;
  }

  void fatal(std::string_view sqlstate, std::string_view message) {
    wire::error_response(out_, wire::Severity::Fatal, sqlstate, message);
    flush();
    gone_ = true;
  }

  void send_error(std::string_view sqlstate, std::string_view message) {
    wire::error_response(out_, wire::Severity::Error, sqlstate, message);
    // Error texts may quote values from the data: they are kept out of the
    // log unless debugging is on.
    process::log_info("statement-error", {{"session", ctl_->id}, {"sqlstate", sqlstate}});
    process::log_debug("statement-error-text", {{"session", ctl_->id}, {"message", message}});
    if (tx_ == Tx::Block) tx_ = Tx::Failed;
  }

  void send_mapped(duckdb_error_type type, std::string_view text) {
    if (ctl_->stop.load()) return;  // the shutdown path sends its own message
    if (type == DUCKDB_ERROR_INTERRUPT || ctl_->cancel.load()) {
      send_error(state::kQueryCanceled, "canceling statement due to user request");
      return;
    }
    sql::MappedError m = sql::map_engine_error(static_cast<sql::EngineErrorType>(type), text);
    std::string msg = scope_ ? scope_->scrub(m.message) : m.message;
    if (sql::contains_connection_loss_phrase(msg)) msg = sql::scrub_message(msg, m.sqlstate);
    send_error(m.sqlstate, msg);
    if (m.fatal) server_.engine_failed();
  }

  void warn(std::string_view sqlstate, std::string_view message) {
    wire::notice_response(out_, wire::Severity::Warning, sqlstate, message);
  }

  char status() const {
    switch (tx_) {
      case Tx::Idle:
        return proto::txn::kIdle;
      case Tx::Block:
        return proto::txn::kInBlock;
      case Tx::Failed:
        return proto::txn::kFailed;
    }
    return proto::txn::kIdle;
  }

  void ready() {
    wire::ready_for_query(out_, status());
    flush();
  }

  // ---- start-up -------------------------------------------------------------
  // Reads one framed message during authentication.
  bool read_auth_message(std::string& body) {
    char head[5];
    wire::IoStatus s = io_.read_exact(head, 5);
    if (s != wire::IoStatus::Ok) return startup_read_failed(s);
    std::uint32_t len = be32(head + 1);
    if (head[0] != proto::tag::kPasswordMessage) {
      fatal(state::kProtocolViolation, "expected password response, got message type " +
                                           std::to_string(static_cast<unsigned char>(head[0])));
      return false;
    }
    if (len < 4 || len - 4 > wire::kMaxStartupPacket) {
      fatal(state::kProtocolViolation, "invalid message length");
      return false;
    }
    if (s = io_.read_into(body, len - 4); s != wire::IoStatus::Ok) return startup_read_failed(s);
    return true;
  }

  static std::uint32_t be32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
  }

  void auth_failed() {
    fatal(state::kInvalidPassword, "password authentication failed for user \"" + user_ + "\"");
  }

  bool authenticate() {
    const ServerOptions& o = server_.options();
    std::string body;
    switch (o.auth) {
      case wire::AuthMethod::Trust:
        return true;
      case wire::AuthMethod::Password: {
        wire::auth_request(out_, proto::auth::kCleartextPassword);
        if (!flush() || !read_auth_message(body)) return false;
        auto pw = wire::decode_password(body);
        if (!pw || o.password.empty() || !wire::constant_time_equal(*pw, o.password)) {
          auth_failed();
          return false;
        }
        return true;
      }
      case wire::AuthMethod::Md5: {
        std::array<unsigned char, 4> salt{};
        wire::random_bytes(salt.data(), salt.size());
        wire::auth_request(
            out_, proto::auth::kMd5Password,
            std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
        if (!flush() || !read_auth_message(body)) return false;
        auto pw = wire::decode_password(body);
        if (!pw || o.password.empty() ||
            !wire::md5_response_matches(*pw, o.password, user_, salt)) {
          auth_failed();
          return false;
        }
        return true;
      }
      case wire::AuthMethod::ScramSha256: {
        static constexpr std::string_view kMechanisms("SCRAM-SHA-256\0\0", 15);
        wire::auth_request(out_, proto::auth::kSasl, kMechanisms);
        if (!flush() || !read_auth_message(body)) return false;
        auto initial = wire::decode_sasl_initial(body);
        if (!initial || initial->mechanism != "SCRAM-SHA-256") {
          fatal(state::kProtocolViolation,
                "client selected an invalid SASL authentication mechanism");
          return false;
        }
        wire::ScramServer scram(o.password);
        auto first = scram.server_first(initial->data);
        if (!first) {
          fatal(state::kProtocolViolation, first.error());
          return false;
        }
        wire::auth_request(out_, proto::auth::kSaslContinue, *first);
        if (!flush() || !read_auth_message(body)) return false;
        auto final_msg = scram.server_final(body);
        if (!final_msg || o.password.empty()) {
          auth_failed();
          return false;
        }
        wire::auth_request(out_, proto::auth::kSaslFinal, *final_msg);
        return true;
      }
    }
    return false;
  }

  bool startup() {
    // The engine reads and writes files with its owner's rights: no other
    // local user may use it, whatever it would send.
    if (!orvandb::core::net::peer_is_same_user(io_.fd())) {
      process::log_warn("connection-refused", {{"session", ctl_->id}, {"reason", "other user"}});
      fatal(state::kInvalidAuthorization,
            "this engine serves only the operating-system user who runs it");
      return false;
    }
    io_.set_deadline(std::chrono::steady_clock::now() + server_.options().startup_timeout);
    bool ok = startup_exchange();
    io_.set_deadline(std::nullopt);
    return ok;
  }

  // Ends a start-up whose read did not complete; false to return.
  bool startup_read_failed(wire::IoStatus s) {
    if (s == wire::IoStatus::TimedOut) {
      process::log_warn("connection-refused",
                        {{"session", ctl_->id}, {"reason", "start-up timeout"}});
      fatal(state::kProtocolViolation, "canceling authentication due to timeout");
    } else if (s == wire::IoStatus::Stopped) {
      if (server_.stopping())
        fatal(state::kAdminShutdown, "terminating connection due to administrator command");
      else
        fatal(state::kTooManyConnections, "sorry, too many clients already");
    }
    return false;
  }

  bool startup_exchange() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto first = wire::read_first_packet(io_);
      if (!first && first.error().refused) {
        fatal(first.error().refused->sqlstate, first.error().refused->message);
        return false;
      }
      // A connection closed before any byte is a liveness probe.
      if (!first) return startup_read_failed(first.error().io);
      if (std::holds_alternative<wire::SslRequest>(*first) ||
          std::holds_alternative<wire::GssEncRequest>(*first)) {
        out_.u8('N');
        if (!flush()) return false;
        continue;
      }
      if (auto* c = std::get_if<wire::CancelRequest>(&*first)) {
        server_.cancel(c->process_id, c->secret);
        return false;
      }
      auto& m = std::get<wire::StartupMessage>(*first);
      for (const auto& [k, v] : m.parameters) {
        if (k == "user") user_ = v;
        if (k == proto::kResultFormatOption) {
          default_format_ = v == proto::kResultFormatOrvanBinary ? proto::format::kOrvanBinary
                                                                 : proto::format::kText;
        }
      }
      if (!server_.admit(ctl_)) {
        if (server_.stopping()) {
          fatal(state::kAdminShutdown, "the database system is shutting down");
        } else {
          fatal(state::kTooManyConnections, "sorry, too many clients already");
        }
        return false;
      }
      if (!authenticate()) return false;
      return open_engine_session();
    }
    fatal(state::kProtocolViolation, "invalid startup packet sequence");
    return false;
  }

  bool open_engine_session() {
    auto c = server_.engine().connect();
    if (!c) {
      fatal(state::kInternalError, "internal error: could not open an engine connection");
      return false;
    }
    conn_ = ConnectionOwner(*c);
    auto scope =
        server_.router().open_session(conn_.get(), static_cast<std::uint64_t>(ctl_->id), io_.fd());
    if (!scope) {
      fatal(state::kInternalError, "internal error: " + scope.error());
      return false;
    }
    scope_ = std::move(*scope);
    std::int32_t secret = 0;
    while (secret == 0)
      wire::random_bytes(reinterpret_cast<unsigned char*>(&secret), sizeof secret);
    {
      std::lock_guard lock(ctl_->mu);
      ctl_->secret = secret;
      ctl_->conn = conn_.get();
    }
    wire::auth_request(out_, proto::auth::kOk);
    wire::backend_key_data(out_, ctl_->id, secret);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kParameters{{
        {"server_version", "15.0"},
        {"server_encoding", "UTF8"},
        {"client_encoding", "UTF8"},
        {"DateStyle", "ISO, MDY"},
        {"TimeZone", "UTC"},
        {"integer_datetimes", "on"},
        {"standard_conforming_strings", "on"},
    }};
    for (const auto& [k, v] : kParameters) wire::parameter_status(out_, k, v);
    ready();
    return !gone_;
  }

  // ---- main loop ---------------------------------------------------------------
  void loop() {
    std::string body;
    while (!gone_) {
      char head[5];
      wire::IoStatus s = io_.read_exact(head, 5);
      if (s == wire::IoStatus::Stopped) {
        fatal(state::kAdminShutdown, "terminating connection due to administrator command");
        return;
      }
      if (s != wire::IoStatus::Ok) return;
      char tag = head[0];
      std::uint32_t len = be32(head + 1);
      if (len < 4) {
        fatal(state::kProtocolViolation, "invalid message length");
        return;
      }
      std::uint64_t body_len = len - 4;
      // A length that this type of message cannot have ends the connection
      // before any memory is taken for it.
      const auto limit = wire::max_body_length(tag);
      if (!limit) {
        fatal(state::kProtocolViolation,
              "invalid frontend message type " + std::to_string(static_cast<unsigned char>(tag)));
        return;
      }
      if (tag != proto::tag::kCopyData && body_len > *limit) {
        fatal(state::kProtocolViolation, "invalid message length");
        return;
      }
      if (tag == proto::tag::kCopyData) {
        // No copy is in progress (a refused COPY, or a stray message): the
        // data is dropped in pieces, never held whole.
        if (io_.skip(body_len) != wire::IoStatus::Ok) return;
        continue;
      }
      if (body_len > wire::kMaxMessageBody) {
        fatal(state::kProtocolViolation, "invalid message length");
        return;
      }
      if (io_.read_into(body, static_cast<std::size_t>(body_len)) != wire::IoStatus::Ok) return;
      auto msg = wire::decode_frontend(tag, body);
      if (!msg && !msg.error().fatal) {
        refuse_message(tag, msg.error());
        continue;
      }
      if (!msg) {
        fatal(msg.error().sqlstate, msg.error().message);
        return;
      }
      if (std::holds_alternative<wire::Terminate>(*msg)) return;
      if (skip_to_sync_) {
        if (std::holds_alternative<wire::Sync>(*msg)) {
          skip_to_sync_ = false;
          on_sync();
        }
        continue;
      }
      std::visit([&](auto& m) { on_message(m); }, *msg);
      if (ctl_->stop.load() && !gone_) {
        fatal(state::kAdminShutdown, "terminating connection due to administrator command");
        return;
      }
      // Replies to pipelined messages go out together; nothing waits unsent
      // while the client might be waiting for it.
      if (!gone_ && out_.size() >= kFlushThreshold) flush();
    }
  }

  // A well-framed message whose content is refused: a simple query gets its
  // error and ReadyForQuery, an extended-protocol one the error and the skip
  // to the next Sync. The session, its tables and its transaction go on.
  void refuse_message(char tag, const wire::WireError& e) {
    if (skip_to_sync_) return;
    if (tag == proto::tag::kQuery) {
      send_error(e.sqlstate, e.message);
      ready();
      return;
    }
    extended_error(e.sqlstate, e.message);
  }

  void on_message(const wire::Query& q) {
    process::log_debug("statement", {{"session", ctl_->id}, {"sql", cut_sql(q.sql)}});
    drop_portals();
    auto parts = server_.router().split(q.sql);
    if (auto* r = std::get_if<shim::Refuse>(&parts)) {
      send_error(r->sqlstate, r->message);
      ready();
      return;
    }
    auto& stmts = std::get<std::vector<std::string>>(parts);
    if (stmts.empty()) {
      wire::empty_query_response(out_);
      ready();
      return;
    }
    if (stmts.size() > 1 && !server_.options().allow_multi_statement) {
      shim::Refuse r = server_.router().several_statements(stmts.size());
      send_error(r.sqlstate, r.message);
      ready();
      return;
    }
    for (const auto& s : stmts) {
      if (!simple_statement(s) || gone_) break;
    }
    if (!gone_ && !ctl_->stop.load()) ready();
  }

  void on_message(const wire::Parse& p) {
    process::log_debug("statement", {{"session", ctl_->id}, {"sql", cut_sql(p.sql)}});
    if (!p.statement.empty() && statements_.contains(std::string(p.statement))) {
      extended_error(state::kDuplicateObject,
                     "prepared statement \"" + std::string(p.statement) + "\" already exists");
      return;
    }
    auto parts = server_.router().split(p.sql);
    if (auto* r = std::get_if<shim::Refuse>(&parts)) {
      extended_error(r->sqlstate, r->message);
      return;
    }
    auto& stmts = std::get<std::vector<std::string>>(parts);
    if (stmts.size() > 1) {
      shim::Refuse r = server_.router().several_statements(stmts.size());
      extended_error(r.sqlstate, r.message);
      return;
    }
    auto prepared = std::make_shared<Prepared>();
    if (!stmts.empty()) {
      prepared->text = stmts[0];
      Control control = transaction_control(prepared->text);
      if (tx_ == Tx::Failed && control != Control::Commit && control != Control::Rollback) {
        extended_error(
            state::kInFailedTransaction,
            "current transaction is aborted, commands ignored until end of transaction block");
        return;
      }
      if (control != Control::None) {
        prepared->kind = Prepared::Kind::Control;
        prepared->control = control;
      } else if (server_.router().handled_by_shim(prepared->text)) {
        prepared->kind = Prepared::Kind::Shim;
      } else {
        shim::Outcome outcome = scope_->dispatch(conn_.get(), prepared->text, mode());
        if (auto* run = std::get_if<shim::Run>(&outcome)) {
          if (run->cls == StatementClass::Begin || run->cls == StatementClass::Commit ||
              run->cls == StatementClass::Rollback) {
            prepared->kind = Prepared::Kind::Control;
            prepared->control = run->cls == StatementClass::Begin    ? Control::Begin
                                : run->cls == StatementClass::Commit ? Control::Commit
                                                                     : Control::Rollback;
          } else if (run->copy_in) {
            extended_error(state::kSyntaxError,
                           "COPY FROM STDIN is accepted only in a simple query");
            return;
          } else {
            auto err = prepare_engine(*prepared, std::move(*run));
            if (!err.empty()) {
              skip_to_sync_ = true;
              return;
            }
          }
        } else if (auto* reply = std::get_if<shim::Reply>(&outcome)) {
          prepared->kind = Prepared::Kind::Reply;
          prepared->reply_tag = reply->tag;
        } else if (auto* refuse = std::get_if<shim::Refuse>(&outcome)) {
          extended_error(refuse->sqlstate, refuse->message);
          return;
        } else if (auto* failed = std::get_if<shim::Failed>(&outcome)) {
          send_mapped(failed->type, failed->message);
          skip_to_sync_ = true;
          return;
        }
      }
    }
    statements_[std::string(p.statement)] = std::move(prepared);
    wire::parse_complete(out_);
  }

  void on_message(const wire::Bind& b) {
    auto it = statements_.find(std::string(b.statement));
    if (it == statements_.end()) {
      extended_error("26000",
                     "prepared statement \"" + std::string(b.statement) + "\" does not exist");
      return;
    }
    const auto& prepared = it->second;
    for (auto f : b.parameter_formats) {
      if (f != proto::format::kText) {
        extended_error(state::kProtocolViolation,
                       "binary parameters are not supported; send parameters as text");
        return;
      }
    }
    std::size_t expected = prepared->kind == Prepared::Kind::Engine ? prepared->nparams : 0;
    if (b.parameters.size() != expected) {
      extended_error(state::kProtocolViolation,
                     "bind message supplies " + std::to_string(b.parameters.size()) +
                         " parameters, but prepared statement \"" + std::string(b.statement) +
                         "\" requires " + std::to_string(expected));
      return;
    }
    std::size_t ncols = prepared->kind == Prepared::Kind::Engine && !prepared->count_result
                            ? prepared->plans.size()
                            : 0;
    std::vector<std::int16_t> formats(ncols, default_format_);
    for (auto f : b.result_formats) {
      if (f == proto::format::kBinary) {
        extended_error(state::kProtocolViolation, "result format 1 is not supported; use 0 or 2");
        return;
      }
      if (f != proto::format::kText && f != proto::format::kOrvanBinary) {
        extended_error(state::kProtocolViolation, "unsupported format code: " + std::to_string(f));
        return;
      }
    }
    if (b.result_formats.size() == 1) {
      std::fill(formats.begin(), formats.end(), b.result_formats[0]);
    } else if (!b.result_formats.empty()) {
      if (b.result_formats.size() != ncols) {
        extended_error(state::kProtocolViolation,
                       "bind message has " + std::to_string(b.result_formats.size()) +
                           " result formats but query has " + std::to_string(ncols) + " columns");
        return;
      }
      formats.assign(b.result_formats.begin(), b.result_formats.end());
    }
    std::string name(b.portal);
    if (!name.empty() && portals_.contains(name)) {
      extended_error(state::kDuplicateObject, "portal \"" + name + "\" already exists");
      return;
    }
    close_portal(name);
    Portal portal;
    portal.prepared = prepared;
    portal.formats = std::move(formats);
    for (const auto& v : b.parameters) {
      portal.params.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
    }
    portals_[name] = std::move(portal);
    wire::bind_complete(out_);
  }

  void on_message(const wire::Describe& d) {
    std::string name(d.name);
    if (d.kind == 'S') {
      auto it = statements_.find(name);
      if (it == statements_.end()) {
        extended_error("26000", "prepared statement \"" + name + "\" does not exist");
        return;
      }
      const Prepared& p = *it->second;
      wire::parameter_description(
          out_, static_cast<std::uint16_t>(p.kind == Prepared::Kind::Engine ? p.nparams : 0));
      describe_rows(p, std::vector<std::int16_t>(p.plans.size(), proto::format::kText));
      return;
    }
    auto it = portals_.find(name);
    if (it == portals_.end()) {
      extended_error("34000", "portal \"" + name + "\" does not exist");
      return;
    }
    describe_rows(*it->second.prepared, it->second.formats);
  }

  void on_message(const wire::Execute& e) {
    std::string name(e.portal);
    auto it = portals_.find(name);
    if (it == portals_.end()) {
      extended_error("34000", "portal \"" + name + "\" does not exist");
      return;
    }
    Portal& portal = it->second;
    Prepared& p = *portal.prepared;
    if (tx_ == Tx::Failed && !(p.kind == Prepared::Kind::Control && p.control != Control::Begin)) {
      extended_error(
          state::kInFailedTransaction,
          "current transaction is aborted, commands ignored until end of transaction block");
      return;
    }
    if (portal.invalidated) {
      extended_error("55000", "portal \"" + name +
                                  "\" cannot be run: another statement ran on this connection");
      return;
    }
    if (portal.done) {
      wire::command_complete(out_, portal.done_tag);
      return;
    }
    bool ok = true;
    switch (p.kind) {
      case Prepared::Kind::Empty:
        wire::empty_query_response(out_);
        break;
      case Prepared::Kind::Reply:
        wire::command_complete(out_, p.reply_tag);
        break;
      case Prepared::Kind::Control:
        ok = run_control(p.control);
        break;
      case Prepared::Kind::Shim:
        ok = shim_statement(p.text, /*send_rows=*/false);
        break;
      case Prepared::Kind::Engine: {
        std::string tag;
        Exec r = execute(p, portal, /*describe=*/false, e.max_rows, tag);
        if (r == Exec::Suspended) {
          wire::portal_suspended(out_);
          return;
        }
        if (r == Exec::Done) {
          wire::command_complete(out_, tag);
          portal.done = true;
          portal.done_tag = tag;
        }
        // Locks an autocommit statement holds while it runs end with it, not
        // with the prepared statement.
        if (tx_ == Tx::Idle && p.run) p.run->hold.reset();
        ok = r == Exec::Done;
        break;
      }
    }
    if (!ok) skip_to_sync_ = true;
  }

  void on_message(const wire::Sync&) { on_sync(); }

  void on_sync() {
    if (tx_ == Tx::Idle) drop_portals();
    ready();
  }

  void on_message(const wire::Flush&) { flush(); }

  void on_message(const wire::Close& c) {
    std::string name(c.name);
    if (c.kind == 'S') {
      statements_.erase(name);
    } else {
      close_portal(name);
    }
    wire::close_complete(out_);
  }

  void on_message(const wire::Terminate&) {}
  void on_message(const wire::CopyData&) {}
  void on_message(const wire::CopyDone&) {}
  void on_message(const wire::CopyFail&) {}
  void on_message(const wire::PasswordData&) {
    fatal(state::kProtocolViolation, "unexpected password message");
  }

  // ---- statements -------------------------------------------------------------
  shim::TxnMode mode() const {
    return tx_ == Tx::Idle ? shim::TxnMode::Autocommit : shim::TxnMode::Block;
  }

  void extended_error(std::string_view sqlstate, std::string_view message) {
    send_error(sqlstate, message);
    skip_to_sync_ = true;
  }

  void describe_rows(const Prepared& p, const std::vector<std::int16_t>& formats) {
    if (p.kind != Prepared::Kind::Engine || p.count_result || p.plans.empty()) {
      wire::no_data(out_);
      return;
    }
    std::size_t at = wire::row_description_begin(out_, static_cast<std::uint16_t>(p.plans.size()));
    for (std::size_t i = 0; i < p.plans.size(); ++i) {
      const auto& plan = p.plans[i];
      wire::row_description_field(
          out_, wire::FieldInfo{plan.name, plan.oid, plan.size, plan.typmod,
                                i < formats.size() ? formats[i] : default_format_});
    }
    out_.end(at);
  }

  // One statement of a simple query; false stops the rest of the query.
  bool simple_statement(const std::string& text) {
    Control control = transaction_control(text);
    if (tx_ == Tx::Failed && control != Control::Commit && control != Control::Rollback) {
      send_error(state::kInFailedTransaction,
                 "current transaction is aborted, commands ignored until end of transaction block");
      return false;
    }
    if (control != Control::None) return run_control(control);
    return shim_statement(text, /*send_rows=*/true);
  }

  // Dispatches a statement through the shim and carries out the outcome.
  bool shim_statement(const std::string& text, bool send_rows) {
    shim::Outcome outcome = scope_->dispatch(conn_.get(), text, mode());
    if (auto* reply = std::get_if<shim::Reply>(&outcome)) {
      if (reply->tag.empty()) {
        wire::empty_query_response(out_);
      } else {
        wire::command_complete(out_, reply->tag);
      }
      return true;
    }
    if (auto* refuse = std::get_if<shim::Refuse>(&outcome)) {
      send_error(refuse->sqlstate, refuse->message);
      return false;
    }
    if (auto* failed = std::get_if<shim::Failed>(&outcome)) {
      send_mapped(failed->type, failed->message);
      return false;
    }
    shim::Run& run = std::get<shim::Run>(outcome);
    switch (run.cls) {
      case StatementClass::Begin:
        return run_control(Control::Begin);
      case StatementClass::Commit:
        return run_control(Control::Commit);
      case StatementClass::Rollback:
        return run_control(Control::Rollback);
      default:
        break;
    }
    if (run.copy_in) {
      if (run.copy_in->format != "ARROWSTREAM") {
        std::string f = run.copy_in->format;
        std::transform(f.begin(), f.end(), f.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        send_error(state::kSyntaxError, "COPY format \"" + f + "\" not recognized");
        return false;
      }
      return copy_in_arrow(*run.copy_in);
    }
    if (run.copy_to_arrow) {
      close_open_stream();
      begin_running();
      auto rows = copy_query_to_arrow_stream(
          conn_.get(), run.sql, run.copy_to_arrow->path,
          [&](const char* name) { return scope_->column_name(name); }, ctl_->cancel);
      end_running();
      if (!rows) {
        send_copy_failure(rows.error());
        return false;
      }
      wire::command_complete(out_, "COPY " + std::to_string(*rows));
      return true;
    }
    Prepared p;
    auto err = prepare_engine(p, std::move(run));
    if (!err.empty()) return false;
    Portal portal;
    portal.formats.assign(p.plans.size(), default_format_);
    std::string tag;
    int attempts = p.run->conflict_retries;
    struct StreamGuard {
      Session& s;
      ~StreamGuard() { s.close_open_stream(); }
    } guard{*this};
    while (true) {
      Exec r = execute(p, portal, send_rows, 0, tag, /*quiet_conflict=*/attempts > 0);
      if (r == Exec::Done) {
        wire::command_complete(out_, tag);
        return true;
      }
      if (r == Exec::Error && retry_conflict_ && attempts-- > 0) {
        retry_conflict_ = false;
        portal = Portal{};
        portal.formats.assign(p.plans.size(), default_format_);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(10 + 20 * (p.run->conflict_retries - attempts)));
        continue;
      }
      return false;
    }
  }

  // Prepares run.sql; returns a non-empty text (already sent) on failure.
  std::string prepare_engine(Prepared& p, shim::Run run) {
    close_open_stream();
    duckdb_prepared_statement raw = nullptr;
    duckdb_state st = duckdb_prepare(conn_.get(), run.sql.c_str(), &raw);
    PreparedOwner stmt(raw);
    if (st != DuckDBSuccess) {
      const char* e = raw ? duckdb_prepare_error(raw) : nullptr;
      std::string text = e ? e : "could not prepare the statement";
      send_mapped(DUCKDB_ERROR_INVALID, text);
      return text;
    }
    idx_t ncols = duckdb_prepared_statement_column_count(stmt.get());
    if (ncols > kMaxResultColumns) {
      send_error(state::kTooManyColumns, "target lists can have at most 32767 entries");
      return "too many columns";
    }
    std::vector<encode::ColumnPlan> plans;
    bool needs_cast = false;
    for (idx_t i = 0; i < ncols; ++i) {
      duckdb_logical_type t = duckdb_prepared_statement_column_logical_type(stmt.get(), i);
      const char* n = duckdb_prepared_statement_column_name(stmt.get(), i);
      std::string name = scope_->column_name(n ? n : "");
      plans.push_back(encode::plan_column(t, std::move(name)));
      duckdb_destroy_logical_type(&t);
      needs_cast = needs_cast || plans.back().cast_to_text;
    }
    duckdb_statement_type stype = duckdb_prepared_statement_type(stmt.get());
    if (needs_cast) {
      if (stype == DUCKDB_STATEMENT_TYPE_SELECT) {
        // Values the encoders cannot write go out as the engine's own text:
        // the statement is wrapped and those columns cast.
        std::string wrapped = "SELECT ";
        for (idx_t i = 0; i < ncols; ++i) {
          if (i) wrapped += ", ";
          std::string ref = "#" + std::to_string(i + 1);
          wrapped += plans[i].cast_to_text ? "CAST(" + ref + " AS VARCHAR)" : ref;
          wrapped += " AS " + quote_ident("c" + std::to_string(i + 1));
        }
        wrapped += " FROM (" + run.sql + "\n) AS __orvan_cast";
        duckdb_prepared_statement raw2 = nullptr;
        if (duckdb_prepare(conn_.get(), wrapped.c_str(), &raw2) == DuckDBSuccess) {
          stmt = PreparedOwner(raw2);
        } else {
          if (raw2) duckdb_destroy_prepare(&raw2);
          for (auto& plan : plans)
            if (plan.cast_to_text) plan.kind = encode::CellKind::Null;
        }
      } else {
        for (auto& plan : plans)
          if (plan.cast_to_text) plan.kind = encode::CellKind::Null;
      }
    }
    bool counted_class = run.cls == StatementClass::Insert || run.cls == StatementClass::Update ||
                         run.cls == StatementClass::Delete || run.cls == StatementClass::Merge ||
                         run.cls == StatementClass::Copy || run.cls == StatementClass::Ddl ||
                         run.cls == StatementClass::CreateAs;
    bool counted_type =
        stype == DUCKDB_STATEMENT_TYPE_INSERT || stype == DUCKDB_STATEMENT_TYPE_UPDATE ||
        stype == DUCKDB_STATEMENT_TYPE_DELETE || stype == DUCKDB_STATEMENT_TYPE_COPY ||
        stype == DUCKDB_STATEMENT_TYPE_CREATE;
    if ((counted_class || counted_type) && ncols == 1 && plans[0].kind == encode::CellKind::Int64) {
      const char* n = duckdb_prepared_statement_column_name(stmt.get(), 0);
      if (n && std::string_view(n) == "Count" && !run.returning &&
          !has_word(run.sql, "RETURNING")) {
        p.count_result = true;
      }
    }
    if (!p.count_result && stype != DUCKDB_STATEMENT_TYPE_SELECT &&
        stype != DUCKDB_STATEMENT_TYPE_EXPLAIN && run.cls != StatementClass::Select && ncols == 1) {
      // DROP, SET and the like answer with a one-column status table that
      // is no result for the client.
      const char* n = duckdb_prepared_statement_column_name(stmt.get(), 0);
      if (n && std::string_view(n) == "Success") plans.clear();
    }
    p.kind = Prepared::Kind::Engine;
    p.nparams = duckdb_nparams(stmt.get());
    p.stmt = std::move(stmt);
    p.plans = std::move(plans);
    p.run = std::move(run);
    return {};
  }

  bool begin_running() {
    std::lock_guard lock(ctl_->mu);
    ctl_->cancel.store(false);
    ctl_->running = true;
    return true;
  }
  void end_running() {
    std::lock_guard lock(ctl_->mu);
    ctl_->running = false;
  }

  // Runs (or resumes) a prepared statement into `portal`.
  Exec execute(Prepared& p, Portal& portal, bool describe, std::int32_t max_rows, std::string& tag,
               bool quiet_conflict = false) {
    if (!portal.stream) {
      close_open_stream();
      duckdb_prepared_statement stmt = p.stmt.get();
      duckdb_clear_bindings(stmt);
      for (std::size_t i = 0; i < portal.params.size(); ++i) {
        const auto& v = portal.params[i];
        duckdb_state st = v ? duckdb_bind_varchar_length(stmt, i + 1, v->data(), v->size())
                            : duckdb_bind_null(stmt, i + 1);
        if (st != DuckDBSuccess) {
          send_error(state::kInvalidParameterValue,
                     "could not bind parameter $" + std::to_string(i + 1));
          return Exec::Error;
        }
      }
      portal.stream = std::make_unique<Stream>();
      begin_running();
      duckdb_state st = duckdb_execute_prepared_streaming(stmt, portal.stream->result.out());
      if (st != DuckDBSuccess) {
        end_running();
        duckdb_result* r = portal.stream->result.get();
        duckdb_error_type type = duckdb_result_error_type(r);
        const char* e = duckdb_result_error(r);
        std::string text = e ? e : "statement failed";
        portal.stream.reset();
        return fail_execution(type, text, quiet_conflict);
      }
      if (!p.count_result && !p.plans.empty()) {
        std::vector<std::int16_t> formats = portal.formats;
        formats.resize(p.plans.size(), default_format_);
        portal.stream->encoder = std::make_unique<encode::RowEncoder>(p.plans, formats);
        if (describe) describe_rows(p, formats);
      }
      open_stream_ = &portal;
    } else {
      begin_running();
    }
    Stream& s = *portal.stream;
    std::uint64_t sent_now = 0;
    std::uint64_t count = 0;
    bool have_count = false;
    while (true) {
      if (ctl_->stop.load()) {
        end_running();
        close_open_stream();
        fatal(state::kAdminShutdown, "terminating connection due to administrator command");
        return Exec::Gone;
      }
      if (ctl_->cancel.load()) {
        end_running();
        close_open_stream();
        send_error(state::kQueryCanceled, "canceling statement due to user request");
        return Exec::Error;
      }
      if (s.offset >= s.size) {
        s.chunk = ChunkOwner(duckdb_fetch_chunk(*s.result.get()));
        s.offset = 0;
        s.size = s.chunk.get() ? duckdb_data_chunk_get_size(s.chunk.get()) : 0;
        if (!s.chunk.get()) {
          const char* e = duckdb_result_error(s.result.get());
          if (e) {
            duckdb_error_type type = duckdb_result_error_type(s.result.get());
            std::string text = e;
            end_running();
            close_open_stream();
            return fail_execution(type, text, quiet_conflict);
          }
          break;
        }
        if (s.size == 0) continue;
      }
      if (p.count_result) {
        if (!have_count) {
          duckdb_vector v = duckdb_data_chunk_get_vector(s.chunk.get(), 0);
          const auto* data = static_cast<const std::int64_t*>(duckdb_vector_get_data(v));
          count = data[s.offset] < 0 ? 0 : static_cast<std::uint64_t>(data[s.offset]);
          have_count = true;
        }
        s.offset = s.size;
        continue;
      }
      if (!s.encoder) {  // a status table that is not sent
        s.offset = s.size;
        continue;
      }
      idx_t to = s.size;
      if (max_rows > 0)
        to = std::min<idx_t>(to, s.offset + (static_cast<std::uint64_t>(max_rows) - sent_now));
      auto enc = s.encoder->encode(s.chunk.get(), s.offset, to, out_);
      if (!enc) {
        end_running();
        close_open_stream();
        send_error(enc.error().sqlstate, enc.error().message);
        return Exec::Error;
      }
      sent_now += to - s.offset;
      s.rows += to - s.offset;
      s.offset = to;
      if (out_.size() >= kFlushThreshold && !flush()) {
        end_running();
        close_open_stream();
        return Exec::Gone;
      }
      if (max_rows > 0 && sent_now >= static_cast<std::uint64_t>(max_rows)) {
        end_running();
        return Exec::Suspended;
      }
    }
    end_running();
    // As with a resumed portal elsewhere, the count is that of this Execute.
    std::uint64_t rows = sent_now;
    close_open_stream();
    const shim::Run& run = *p.run;
    std::string verb = verb_of(run);
    if (p.count_result) {
      if (run.cls == StatementClass::CreateAs) {
        tag = make_tag("SELECT", count);
      } else if (run.cls == StatementClass::Ddl || !is_counted_verb(verb)) {
        // CREATE TABLE ... AS answers like the SELECT that filled it.
        if (has_word(run.sql, "AS") && has_word(run.sql, "TABLE")) {
          tag = make_tag("SELECT", count);
        } else {
          tag = verb;
        }
      } else {
        tag = make_tag(verb, count);
      }
    } else if (is_counted_verb(verb)) {
      tag = make_tag(verb, rows);
    } else {
      tag = verb;
    }
    return Exec::Done;
  }

  Exec fail_execution(duckdb_error_type type, const std::string& text, bool quiet_conflict) {
    if (ctl_->stop.load()) {
      fatal(state::kAdminShutdown, "terminating connection due to administrator command");
      return Exec::Gone;
    }
    if (quiet_conflict && tx_ == Tx::Idle && text.find("Conflict on update") != std::string::npos) {
      retry_conflict_ = true;
      return Exec::Error;
    }
    send_mapped(type, text);
    return Exec::Error;
  }

  void send_copy_failure(const CopyFailure& f) {
    if (f.engine_type) {
      send_mapped(*f.engine_type, f.message);
    } else {
      send_error(f.sqlstate, f.message);
    }
  }

  // COPY … FROM STDIN WITH (FORMAT ARROWSTREAM). Outside a block the copy
  // runs in a transaction of its own, so a copy that fails or is abandoned
  // leaves no rows although the appender flushes as it goes. After a failure
  // the caller answers ReadyForQuery at once; CopyData, CopyDone and
  // CopyFail that the client still sends are dropped by the main loop.
  bool copy_in_arrow(const shim::CopyIn& in) {
    close_open_stream();
    auto opened = ArrowCopyIn::open(conn_.get(), in);
    if (!opened) {
      send_copy_failure(opened.error());
      return false;
    }
    std::unique_ptr<ArrowCopyIn> copy = std::move(*opened);
    const bool own = tx_ == Tx::Idle;
    auto internal = [&](const char* sql) {
      ResultOwner r;
      return duckdb_query(conn_.get(), sql, r.out()) == DuckDBSuccess;
    };
    auto abandon = [&] {
      copy.reset();
      if (own) internal("ROLLBACK");
    };
    if (own && !internal("BEGIN TRANSACTION")) {
      send_error(state::kInternalError, "could not open a transaction for COPY");
      return false;
    }
    begin_running();
    struct Running {
      Session& s;
      ~Running() { s.end_running(); }
    } running{*this};
    wire::copy_in_response(out_, static_cast<std::uint16_t>(copy->column_count()));
    if (!flush()) {
      abandon();
      return false;
    }
    constexpr std::size_t kPiece = 1 << 20;
    std::string piece;
    while (true) {
      char head[5];
      if (io_.read_exact(head, 5) != wire::IoStatus::Ok) {
        abandon();
        gone_ = true;
        return false;
      }
      const char tag = head[0];
      const std::uint32_t len = be32(head + 1);
      if (len < 4) {
        abandon();
        fatal(state::kProtocolViolation, "invalid message length");
        return false;
      }
      std::uint64_t left = len - 4;
      if (tag == proto::tag::kCopyData) {
        // The body goes to the decoder in pieces: a CopyData may be up to
        // 4 GiB and is never held whole.
        while (left > 0) {
          const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
          if (io_.read_into(piece, n) != wire::IoStatus::Ok) {
            abandon();
            gone_ = true;
            return false;
          }
          left -= n;
          auto fed = copy->feed(std::as_bytes(std::span(piece.data(), piece.size())));
          if (!fed) {
            if (left > 0 && io_.skip(left) != wire::IoStatus::Ok) gone_ = true;
            abandon();
            send_copy_failure(fed.error());
            return false;
          }
        }
      } else if (tag == proto::tag::kCopyDone) {
        if (left > 0 && io_.skip(left) != wire::IoStatus::Ok) {
          abandon();
          gone_ = true;
          return false;
        }
        auto rows = copy->finish();
        if (!rows) {
          abandon();
          send_copy_failure(rows.error());
          return false;
        }
        copy.reset();
        if (own && !internal("COMMIT")) {
          internal("ROLLBACK");
          send_error(state::kInternalError, "COPY could not commit its rows");
          return false;
        }
        wire::command_complete(out_, "COPY " + std::to_string(*rows));
        return true;
      } else if (tag == proto::tag::kCopyFail) {
        if (left > wire::kMaxSmallMessageBody) {
          abandon();
          fatal(state::kProtocolViolation, "invalid message length");
          return false;
        }
        if (io_.read_into(piece, static_cast<std::size_t>(left)) != wire::IoStatus::Ok) {
          abandon();
          gone_ = true;
          return false;
        }
        // The reason is shown back in an error text, which ends at a NUL.
        std::erase(piece, '\0');
        abandon();
        send_error(state::kQueryCanceled, "COPY from stdin failed: " + piece);
        return false;
      } else if (tag == proto::tag::kFlush || tag == proto::tag::kSync) {
        if (left > 0 && io_.skip(left) != wire::IoStatus::Ok) {
          abandon();
          gone_ = true;
          return false;
        }
      } else {
        if (io_.skip(left) != wire::IoStatus::Ok) gone_ = true;
        abandon();
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(tag));
        send_error(state::kProtocolViolation,
                   std::string("unexpected message type ") + hex + " during COPY from stdin");
        return false;
      }
      if (ctl_->cancel.load()) {
        abandon();
        send_error(state::kQueryCanceled, "canceling statement due to user request");
        return false;
      }
    }
  }

  // BEGIN, COMMIT and ROLLBACK with the block state kept here: the engine
  // neither fails a block after every kind of error nor refuses COMMIT of
  // an aborted one.
  bool run_control(Control control) {
    auto query = [&](const char* sql, std::string* error, duckdb_error_type* type) {
      close_open_stream();
      ResultOwner r;
      begin_running();
      duckdb_state st = duckdb_query(conn_.get(), sql, r.out());
      end_running();
      if (st != DuckDBSuccess) {
        if (error)
          *error = duckdb_result_error(r.get()) ? duckdb_result_error(r.get()) : "statement failed";
        if (type) *type = duckdb_result_error_type(r.get());
        return false;
      }
      return true;
    };
    switch (control) {
      case Control::None:
        return true;
      case Control::Begin: {
        if (tx_ != Tx::Idle) {
          warn(state::kActiveTransaction, "there is already a transaction in progress");
          wire::command_complete(out_, "BEGIN");
          return true;
        }
        std::string e;
        duckdb_error_type t = DUCKDB_ERROR_INVALID;
        if (!query("BEGIN TRANSACTION", &e, &t)) {
          send_mapped(t, e);
          return false;
        }
        tx_ = Tx::Block;
        wire::command_complete(out_, "BEGIN");
        return true;
      }
      case Control::Commit: {
        if (tx_ == Tx::Idle) {
          warn(state::kNoActiveTransaction, "there is no transaction in progress");
          wire::command_complete(out_, "COMMIT");
          return true;
        }
        if (tx_ == Tx::Failed) {
          query("ROLLBACK", nullptr, nullptr);
          tx_ = Tx::Idle;
          scope_->on_transaction_end();
          wire::command_complete(out_, "ROLLBACK");
          return true;
        }
        std::string e;
        duckdb_error_type t = DUCKDB_ERROR_INVALID;
        bool ok = query("COMMIT", &e, &t);
        if (!ok) query("ROLLBACK", nullptr, nullptr);
        tx_ = Tx::Idle;
        scope_->on_transaction_end();
        if (!ok) {
          send_mapped(t, e);
          return false;
        }
        wire::command_complete(out_, "COMMIT");
        return true;
      }
      case Control::Rollback: {
        if (tx_ == Tx::Idle) {
          warn(state::kNoActiveTransaction, "there is no transaction in progress");
          wire::command_complete(out_, "ROLLBACK");
          return true;
        }
        query("ROLLBACK", nullptr, nullptr);
        tx_ = Tx::Idle;
        scope_->on_transaction_end();
        wire::command_complete(out_, "ROLLBACK");
        return true;
      }
    }
    return true;
  }

  // ---- portals and streams ----------------------------------------------------
  // A query on the connection silently invalidates an open streaming result,
  // so at most one stays open and anything else closes it first.
  void close_open_stream() {
    if (!open_stream_) return;
    Portal* p = open_stream_;
    open_stream_ = nullptr;
    if (p->stream) {
      bool unfinished = p->stream->result.get() != nullptr && !p->done;
      p->stream.reset();
      if (unfinished && !p->done) p->invalidated = true;
    }
  }

  void close_portal(const std::string& name) {
    auto it = portals_.find(name);
    if (it == portals_.end()) return;
    if (open_stream_ == &it->second) close_open_stream();
    portals_.erase(it);
  }

  void drop_portals() {
    close_open_stream();
    portals_.clear();
  }

  void cleanup() {
    drop_portals();
    statements_.clear();
    if (conn_.get() && tx_ != Tx::Idle) {
      ResultOwner r;
      duckdb_query(conn_.get(), "ROLLBACK", r.out());
      tx_ = Tx::Idle;
      if (scope_) scope_->on_transaction_end();
    }
    scope_.reset();
    {
      std::lock_guard lock(ctl_->mu);
      ctl_->conn = nullptr;
      ctl_->running = false;
    }
    conn_ = ConnectionOwner();
  }

  Server& server_;
  std::shared_ptr<SessionControl> ctl_;
  wire::SocketStream io_;
  wire::OutBuffer out_{512 * 1024};
  ConnectionOwner conn_;
  std::unique_ptr<SessionScope> scope_;
  std::string user_;
  std::int16_t default_format_ = proto::format::kText;
  Tx tx_ = Tx::Idle;
  bool gone_ = false;
  bool skip_to_sync_ = false;
  bool retry_conflict_ = false;
  std::map<std::string, std::shared_ptr<Prepared>> statements_;
  std::map<std::string, Portal> portals_;
  Portal* open_stream_ = nullptr;
};

}  // namespace

void run_session(Server& server, std::shared_ptr<SessionControl> control, wire::UniqueFd fd) {
  try {
    Session session(server, std::move(control), std::move(fd));
    session.run();
  } catch (const std::exception& e) {
    process::log_error("session-failed", {{"error", e.what()}});
  } catch (...) {
    process::log_error("session-failed", {{"error", "unknown"}});
  }
}

}  // namespace orvand::server
