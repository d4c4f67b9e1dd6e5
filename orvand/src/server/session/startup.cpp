/*
 * Brings a new connection from its first byte to the point where it can take statements. startup
 * checks who is at the other end and sets a deadline, and startup_exchange reads the opening
 * packet, gathers the session's settings and asks the server for admission. Then authenticate runs
 * the configured password exchange, and open_engine_session connects to the engine, applies the
 * settings and sends the greeting. Each step returns false to end the start-up, and later steps
 * rely on what earlier ones stored: user_ is part of the MD5 check, and startup_settings_ waits
 * until there is an engine scope to run it in.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/peer_owner.hpp"
#include "process/log.hpp"
#include "server/session/session_state.hpp"
#include "sql/quote.hpp"
#include "sql/token.hpp"
#include "wire/auth.hpp"
#include "wire/backend.hpp"
#include "wire/frame_reader.hpp"
#include "wire/startup_reader.hpp"

namespace orvand::server::session {

namespace {
// The settings of the start-up's `options` (`-c name=value` or
// `--name=value`, words split at spaces, a backslash keeping the next
// character) that the session honours; the others are tolerated unread.
std::vector<std::pair<std::string, std::string>> startup_option_settings(std::string_view options) {
  // Starts with one empty word so that back() is valid from the first character. For example, "-c
  // statement-timeout=5s" splits into "-c" and "statement-timeout=5s", and comes out as the pair
  // statement_timeout and 5s.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < options.size(); ++i) {
    const char c = options[i];
    // A backslash that is the last character has nothing to keep, so it falls through and is
    // stored as itself.
    if (c == '\\' && i + 1 < options.size()) {
      words.back().push_back(options[++i]);
    } else if (c == ' ' || c == '\t') {
      // A run of blanks opens only one new word. Trailing blanks leave an empty last word, which
      // matches no prefix below and is skipped.
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back().push_back(c);
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string setting;
    // A lone "-c" takes the following word as its setting. At the very end it has none, so the
    // next branch yields an empty setting, which is dropped for lack of an '='.
    if (words[i] == "-c" && i + 1 < words.size()) {
      setting = words[++i];
    } else if (words[i].starts_with("-c")) {
      setting = words[i].substr(2);
    } else if (words[i].starts_with("--")) {
      setting = words[i].substr(2);
    } else {
      continue;
    }
    // Splits at the first '=', so the value may itself contain more of them.
    const auto eq = setting.find('=');
    if (eq == std::string::npos) continue;
    std::string name = setting.substr(0, eq);
    // Hyphens in the name count as underscores and case is ignored, but the pair is stored under
    // the one fixed spelling.
    std::replace(name.begin(), name.end(), '-', '_');
    if (sql::ascii_lower(name) == "statement_timeout")
      out.emplace_back("statement_timeout", setting.substr(eq + 1));
  }
  return out;
}
}  // namespace

// Reads one framed message during authentication.
bool Session::read_auth_message(std::string& body) {
  // The header is checked before any of the body is read, so a wrong message type or length is
  // answered without waiting for the rest.
  auto head = wire::read_frame_header(io_, wire::FramePhase::Authentication);
  if (!head) {
    const wire::FrameFailure& f = head.error();
    if (f.fault == wire::FrameFailure::Fault::Io) return startup_read_failed(f.io);
    if (f.fault == wire::FrameFailure::Fault::Type) {
      fatal(state::kProtocolViolation, "expected password response, got message type " +
                                           std::to_string(static_cast<unsigned char>(f.tag)));
    } else {
      fatal(state::kProtocolViolation, "invalid message length");
    }
    return false;
  }
  const auto n = static_cast<std::size_t>(head->body_length);
  if (wire::IoStatus s = io_.read_into(body, n); s != wire::IoStatus::Ok)
    return startup_read_failed(s);
  return true;
}

// One message serves a malformed response, a wrong password and a server with no password
// configured, so the client cannot tell them apart.
void Session::auth_failed() {
  fatal(state::kInvalidPassword, "password authentication failed for user \"" + user_ + "\"");
}

// True means the client has passed, but it has not been told so yet: open_engine_session sends kOk
// once the engine session is up.
bool Session::authenticate() {
  const ServerOptions& o = server_.options();
  std::string body;
  switch (o.auth) {
    case wire::AuthMethod::Trust:
      return true;
    case wire::AuthMethod::Password: {
      wire::auth_request(out_, proto::auth::kCleartextPassword);
      // The request must be flushed before reading, since the client answers only once it has seen
      // it; otherwise both sides would wait until the deadline.
      if (!flush() || !read_auth_message(body)) return false;
      auto pw = wire::decode_password(body);
      // The order matters: pw is dereferenced only after it is known to hold a value, and an empty
      // configured password refuses everyone rather than matching an empty answer.
      if (!pw || o.password.empty() || !wire::constant_time_equal(*pw, o.password)) {
        auth_failed();
        return false;
      }
      return true;
    }
    case wire::AuthMethod::Md5: {
      std::array<unsigned char, 4> salt{};
      wire::random_bytes(salt.data(), salt.size());
      // The salt is passed with its length because its random bytes may include zeros.
      wire::auth_request(out_, proto::auth::kMd5Password,
                         std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
      if (!flush() || !read_auth_message(body)) return false;
      auto pw = wire::decode_password(body);
      if (!pw || o.password.empty() || !wire::md5_response_matches(*pw, o.password, user_, salt)) {
        auth_failed();
        return false;
      }
      return true;
    }
    case wire::AuthMethod::ScramSha256: {
      // The mechanism list is zero-terminated names closed by an empty one: 13 characters and two
      // zeros make 15. The length is given because a plain literal conversion would stop at the
      // first zero.
      static constexpr std::string_view kMechanisms("SCRAM-SHA-256\0\0", 15);
      wire::auth_request(out_, proto::auth::kSasl, kMechanisms);
      if (!flush() || !read_auth_message(body)) return false;
      auto initial = wire::decode_sasl_initial(body);
      if (!initial || initial->mechanism != "SCRAM-SHA-256") {
        fatal(state::kProtocolViolation,
              "client selected an invalid SASL authentication mechanism");
        return false;
      }
      // This object carries the exchange's state from server_first to server_final, so both calls
      // must go to the same one.
      wire::ScramServer scram(o.password);
      auto first = scram.server_first(initial->data);
      if (!first) {
        fatal(state::kProtocolViolation, first.error());
        return false;
      }
      wire::auth_request(out_, proto::auth::kSaslContinue, *first);
      if (!flush() || !read_auth_message(body)) return false;
      auto final_msg = scram.server_final(body);
      // An empty configured password is refused only here, after the full exchange, and looks to
      // the client like a wrong proof.
      if (!final_msg || o.password.empty()) {
        auth_failed();
        return false;
      }
      // No flush is needed, as no answer is awaited; the message stays in out_ ahead of what
      // open_engine_session appends.
      wire::auth_request(out_, proto::auth::kSaslFinal, *final_msg);
      return true;
    }
  }
  return false;
}

bool Session::startup() {
  // The engine reads and writes files with its owner's rights: no other
  // local user may use it, whatever it would send.
  if (!platform::peer_is_same_user(io_.fd())) {
    process::log_warn("connection-refused", {{"session", ctl_->id}, {"reason", "other user"}});
    fatal(state::kInvalidAuthorization,
          "this engine serves only the operating-system user who runs it");
    return false;
  }
  // The deadline is a fixed point in time, so all reads of the start-up share it and a slow client
  // gains nothing by sending in pieces. It is lifted afterwards, or it would cut off the running
  // session.
  io_.set_deadline(std::chrono::steady_clock::now() + server_.options().startup_timeout);
  bool ok = startup_exchange();
  io_.set_deadline(std::nullopt);
  return ok;
}

// Ends a start-up whose read did not complete; false to return.
bool Session::startup_read_failed(wire::IoStatus s) {
  // A status other than these two, such as a closed connection, ends without a message.
  if (s == wire::IoStatus::TimedOut) {
    process::log_warn("connection-refused",
                      {{"session", ctl_->id}, {"reason", "start-up timeout"}});
    fatal(state::kProtocolViolation, "canceling authentication due to timeout");
  } else if (s == wire::IoStatus::Stopped) {
    // A stop while the server itself keeps running is reported to the client as a full server.
    if (server_.stopping())
      admin_shutdown();
    else
      fatal(state::kTooManyConnections, "sorry, too many clients already");
  }
  return false;
}

bool Session::startup_exchange() {
  // Three rounds leave room for one refused GSS request, one refused SSL request and then the real
  // start-up message.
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
      // The refusal is a bare byte without a frame, as the protocol has it; the client may then go
      // on unencrypted on the same connection.
      out_.u8('N');
      if (!flush()) return false;
      continue;
    }
    // A cancel request comes on a connection of its own and gets no reply, so false here is the
    // normal end and not a failure.
    if (auto* c = std::get_if<wire::CancelRequest>(&*first)) {
      server_.cancel(c->process_id, c->secret);
      return false;
    }
    auto& m = std::get<wire::StartupMessage>(*first);
    bool pooled = false;
    // Settings are collected in the order they arrive and only stored, because there is no scope_
    // yet to dispatch them to.
    for (const auto& [k, v] : m.parameters) {
      if (k == "user") user_ = v;
      if (k == "options") {
        for (auto& setting : startup_option_settings(v)) startup_settings_.push_back(setting);
      } else if (k == "statement_timeout") {
        startup_settings_.emplace_back(k, v);
      }
      if (k == proto::kApplicationNameOption) pooled = v == proto::kPoolApplicationName;
      if (k == proto::kResultFormatOption) {
        default_format_ = v == proto::kResultFormatOrvanBinary ? proto::format::kOrvanBinary
                                                               : proto::format::kText;
      }
    }
    // Admission needs the pooled flag, so it follows the parameters, and it precedes
    // authentication, so a full server refuses before any password exchange.
    if (!server_.admit(ctl_, pooled)) {
      if (server_.stopping()) {
        fatal(state::kAdminShutdown, "the database system is shutting down");
      } else {
        process::log_warn(
            "connection-refused",
            {{"session", ctl_->id}, {"reason", "too many connections"}, {"pooled", pooled}});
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

bool Session::open_engine_session() {
  auto c = server_.engine().connect();
  if (!c) {
    fatal(state::kInternalError, "internal error: could not open an engine connection");
    return false;
  }
  // conn_ owns the engine connection from here on, so the early returns below need not close it.
  conn_ = engine::ConnectionOwner(*c);
  auto scope =
      server_.router().open_session(conn_.get(), static_cast<std::uint64_t>(ctl_->id), io_.fd());
  if (!scope) {
    fatal(state::kInternalError, "internal error: " + scope.error());
    return false;
  }
  scope_ = std::move(*scope);
  // Settings the start-up asked for hold from the first statement on; a
  // value the setting refuses ends the start-up as the server would.
  for (const auto& [name, value] : startup_settings_) {
    // The name goes in bare because startup_exchange stores just statement_timeout; the value is
    // the client's own text and has to be quoted.
    engine::Outcome set =
        scope_->dispatch(conn_.get(), "SET " + name + " = " + sql::quote_literal(value),
                         engine::TxnMode::Autocommit);
    if (auto* refuse = std::get_if<engine::Refuse>(&set)) {
      fatal(refuse->sqlstate, refuse->message);
      return false;
    }
  }
  // Zero is never handed out as a secret: the loop draws again until it gets another value.
  std::int32_t secret = 0;
  while (secret == 0) wire::random_bytes(reinterpret_cast<unsigned char*>(&secret), sizeof secret);
  {
    // Secret and connection are stored together under the lock, and before the key is written for
    // the client, so a cancel request cannot arrive with a key that ctl_ does not hold yet.
    std::lock_guard lock(ctl_->mu);
    ctl_->secret = secret;
    ctl_->conn = conn_.get();
  }
  // Sent only now, so that a failed connection or a refused setting reaches the client as an error
  // in place of a successful login.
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

}  // namespace orvand::server::session
