/*
 * Carries a connection from the startup message to the first ReadyForQuery. start writes the
 * opening message; on_message then takes each server message in turn, writes an answer into out
 * where one is due, and returns whether to continue, that the session is ready, or that the server
 * refused. On the way it collects the backend key and the server parameters. For SCRAM, scram_
 * holds the state between messages, while sasl_started_ and sasl_verified_ make sure that a begun
 * exchange was completed before the session counts as ready.
 */
#include "orvandb/core/client/startup.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "core_log.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "orvandb/core/types/value.hpp"
#include "platform/text/utf8.hpp"

namespace orvandb::core {

namespace backend = protocol::backend;
namespace frontend = protocol::frontend;

namespace auth {

namespace {
// Hashes a followed by b as one input, without joining them in memory, and returns 32 lowercase
// hex digits.
std::string md5_hex(std::span<const std::byte> a, std::span<const std::byte> b) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  hex.reserve(32);
  for (unsigned int i = 0; i < len; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  OPENSSL_cleanse(digest, sizeof digest);
  return hex;
}
}  // namespace

// The user name acts as the salt of the inner hash, and the outer one mixes in the server's four
// bytes, so the answer changes with each salt. The outer hash runs over the 32 hex characters of
// the inner one, not its 16 raw bytes. The result is "md5" plus 32 digits, 35 characters.
std::string md5_password(std::string_view user, std::string_view password,
                         std::span<const std::byte, 4> salt) {
  std::string inner = md5_hex(frontend::as_bytes(password), frontend::as_bytes(user));
  std::string outer = md5_hex(frontend::as_bytes(inner), salt);
  // The inner hash is enough to answer any salt, so it is wiped like a password.
  OPENSSL_cleanse(inner.data(), inner.size());
  return "md5" + outer;
}

}  // namespace auth

namespace {

// The user the startup message names, empty when it names none.
std::string_view user_of(const StartupParams& params) {
  for (const auto& [k, v] : params) {
    if (k == "user") return v;
  }
  return {};
}

// Answers the server's SASL offer with SCRAM-SHA-256's first message, when
// offered; the state the exchange goes on with.
ClientResult<scram::ScramState> sasl_initial_response(const backend::AuthenticationSasl& m,
                                                      const std::string& password,
                                                      frontend::Buffer& out) {
  auto offered = backend::parse_sasl_mechanisms(m.mechanisms);
  bool found = false;
  for (const auto& name : offered) found = found || name == protocol::kScramSha256;
  if (!found) return std::unexpected(ClientError::unsupported_sasl(offered));
  auto first = scram::client_first(password);
  frontend::sasl_initial_response(protocol::kScramSha256, frontend::as_bytes(first.message), out);
  return std::move(first.state);
}

ClientError auth_error(std::string message) {
  return ClientError::make(ClientErrorKind::Authentication, std::move(message));
}

// Joins one lambda per message type into a single visitor. The catch-all taking const auto& is
// chosen only when no other lambda names the type, since a non-template overload wins over a
// template of equal fit.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

StartupExchange::StartupExchange(StartupParams params, std::optional<std::string> password)
    : params_(std::move(params)), password_(std::move(password)) {}

StartupExchange::~StartupExchange() {
  // The password is kept for the whole exchange, since the server decides when to ask for it, and
  // is wiped here.
  if (password_) OPENSSL_cleanse(password_->data(), password_->size());
}

void StartupExchange::start(frontend::Buffer& out) const {
  frontend::startup_message(params_, out);
}

ClientResult<StartupExchange::Step> StartupExchange::on_message(
    const backend::BackendMessage& message, frontend::Buffer& out) {
  using R = ClientResult<Step>;
  return std::visit(
      Overload{
          [&](const backend::AuthenticationOk&) -> R {
            if (sasl_started_ && !sasl_verified_) {
              // A server that never proved it knows the password could be
              // anyone; refusing here keeps SCRAM's mutual authentication.
              return std::unexpected(auth_error(
                  "server accepted SASL authentication without a verified server signature"));
            }
            detail::log().info("connection-auth-success");
            return Continue{};
          },
          [&](const backend::AuthenticationCleartextPassword&) -> R {
            detail::log().debug("connection-auth-method method=\"cleartext\"");
            if (!password_) {
              return std::unexpected(
                  auth_error("server requested cleartext password but none provided"));
            }
            frontend::password_message(*password_, out);
            return Continue{};
          },
          [&](const backend::AuthenticationMd5Password& m) -> R {
            detail::log().debug("connection-auth-method method=\"MD5\"");
            if (!password_) {
              return std::unexpected(auth_error("server requested MD5 password but none provided"));
            }
            // The hash covers the user name, so it must be the one sent in the startup message; a
            // missing one counts as empty.
            std::string answer = auth::md5_password(user_of(params_), *password_, m.salt);
            frontend::password_message(answer, out);
            return Continue{};
          },
          [&](const backend::AuthenticationSasl& m) -> R {
            detail::log().debug("connection-auth-method method=\"SCRAM-SHA-256\"");
            if (!password_) {
              return std::unexpected(
                  auth_error("server requested SASL authentication but no password provided"));
            }
            auto state = sasl_initial_response(m, *password_, out);
            if (!state) return std::unexpected(std::move(state).error());
            scram_ = std::move(*state);
            sasl_started_ = true;
            // Reset as well, so that a second SASL offer needs a verified signature of its own.
            sasl_verified_ = false;
            return Continue{};
          },
          [&](const backend::AuthenticationSaslContinue& m) -> R {
            if (!scram_) {
              return std::unexpected(auth_error("received SASL continue without initial state"));
            }
            // Taken out before use, so a failed step leaves no state behind and a later SASL
            // continue or final message is refused.
            auto state = std::move(*scram_);
            scram_.reset();
            auto next = scram::handle_server_first(std::move(state), m.data);
            if (!next) return std::unexpected(std::move(next).error());
            scram_ = std::move(next->state);
            frontend::sasl_response(frontend::as_bytes(next->message), out);
            return Continue{};
          },
          [&](const backend::AuthenticationSaslFinal& m) -> R {
            if (!scram_) return std::unexpected(auth_error("received SASL final without state"));
            auto state = std::move(*scram_);
            scram_.reset();
            auto ok = scram::verify_server_final(std::move(state), m.data);
            if (!ok) return std::unexpected(std::move(ok).error());
            // Set only here, after the server's signature has matched; the AuthenticationOk and
            // ReadyForQuery handlers both rely on it.
            sasl_verified_ = true;
            return Continue{};
          },
          [&](const backend::BackendKeyData& m) -> R {
            key_ = BackendKey{m.process_id, m.secret_key};
            return Continue{};
          },
          [&](const backend::ParameterStatus& m) -> R {
            // A parameter that is not valid UTF-8 is left out without ending the connection; a
            // repeated name replaces the earlier value.
            if (platform::utf8::is_valid(m.name) && platform::utf8::is_valid(m.value)) {
              server_params_[std::string(backend::as_text(m.name))] =
                  std::string(backend::as_text(m.value));
            }
            return Continue{};
          },
          [&](const backend::ErrorResponse& m) -> R {
            scram_.reset();
            // A refusal by the server is a step, not an error result, so the caller can tell it
            // from a broken exchange and read on to the end of the reply.
            return ServerError{from_error_response(m.fields)};
          },
          [&](const backend::ReadyForQuery&) -> R {
            scram_.reset();
            // Checked again because a server could send ReadyForQuery without any AuthenticationOk
            // before it.
            if (sasl_started_ && !sasl_verified_) {
              return std::unexpected(auth_error(
                  "server accepted SASL authentication without a verified server signature"));
            }
            return Ready{};
          },
          [&](const auto&) -> R {
            return std::unexpected(ClientError::protocol("unexpected message during startup"));
          },
      },
      message.value);
}

}  // namespace orvandb::core
