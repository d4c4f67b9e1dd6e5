/*
 * Turns the caller's parameters into the engine's argument vector. choose() settles the transport,
 * the listen mode and whether defaults apply; build_command_line() and record_log_dir() both work
 * from that one result, so what is passed to the engine and what is recorded about it agree.
 * Caller switches come last, and a default is left out when the caller set the same name.
 */
#include "command_line.hpp"

#include <fmt/format.h>

namespace orvandb::process_detail {

namespace {

constexpr std::string_view kNoDefaults = "no_default_parameters";
// Names that never reach the engine as caller switches. The first only steers choose(); the other
// two are built here, and a second copy from the caller would compete with them.
constexpr std::string_view kReserved[] = {kNoDefaults, "listen_connection", "callback_connection"};

bool reserved(std::string_view name) {
  for (auto r : kReserved) {
    if (name == r) return true;
  }
  return false;
}

// Parameter names use underscores and switches use hyphens: "log_dir" becomes "log-dir".
std::string switch_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string listen_descriptor(const LaunchChoices& choices) {
  // Port 0 leaves the choice to the system; the real port is learned from the descriptor the
  // engine sends to the callback listener.
  const std::string libpq = choices.pipe_name
                                ? fmt::format("qnl.pipe://./pipe/{}", *choices.pipe_name)
                                : std::string("qnl.tcp://localhost:0");
  if (const auto* g = std::get_if<ListenMode::Grpc>(&choices.listen_mode.value)) {
    return fmt::format("tcp.grpc://127.0.0.1:{}", g->port);
  }
  if (const auto* b = std::get_if<ListenMode::Both>(&choices.listen_mode.value)) {
    // Both endpoints go into a single argument, separated by a comma, with the libpq one first.
    return fmt::format("{},tcp.grpc://127.0.0.1:{}", libpq, b->port);
  }
  return libpq;
}

}  // namespace

LaunchChoices choose(const std::optional<ServerParameters>& parameters, long own_pid) {
  LaunchChoices c;
  if (parameters) {
    // Presence alone counts; the value given with the name is not looked at.
    c.defaults_on = !parameters->contains(kNoDefaults);
    if (parameters->listen_mode) c.listen_mode = *parameters->listen_mode;
    // Only an explicit false selects the pipe; an unset use_tcp means TCP. For own_pid 4242 the
    // pipe is named "orvan-4242".
    if (parameters->use_tcp && !*parameters->use_tcp) {
      c.pipe_name = fmt::format("orvan-{}", own_pid);
    }
  }
  return c;
}

std::vector<std::string> build_command_line(const std::filesystem::path& executable,
                                            std::uint16_t callback_port,
                                            const std::optional<ServerParameters>& parameters,
                                            const LaunchChoices& choices,
                                            const std::optional<std::filesystem::path>& cwd) {
  std::vector<std::string> argv{
      executable.string(),     "run",
      "--callback-connection", fmt::format("qnl.tcp://127.0.0.1:{}", callback_port),
      "--listen-connection",   listen_descriptor(choices)};
  // Compares the underscore form of the name, as the caller's pairs store it, not the hyphenated
  // switch.
  const auto missing = [&](std::string_view name) {
    return !parameters || !parameters->contains(name);
  };
  if (choices.defaults_on) {
    const bool grpc = choices.listen_mode.serves_grpc();
    // Each default is tested by itself, so overriding one leaves the others in place. The two gRPC
    // switches are added only when a gRPC endpoint is served.
    if (missing("init_user")) argv.emplace_back("--init-user=quenlo_internal_user");
    if (grpc && missing("grpc_threads")) argv.emplace_back("--grpc-threads=4");
    if (grpc && missing("grpc_persist_results")) argv.emplace_back("--grpc-persist-results=true");
    if (missing("language")) argv.emplace_back("--language=en_US");
    if (missing("log_config")) argv.emplace_back("--log-config=file,json,all,orvand,0");
    if (missing("date_style")) argv.emplace_back("--date-style=MDY");
    if (missing("date_style_lenient")) argv.emplace_back("--date-style-lenient=false");
    if (missing("log_dir") && cwd) argv.emplace_back(fmt::format("--log-dir={}", cwd->string()));
    if (missing("no_password")) argv.emplace_back("--no-password");
    if (missing("default_database_version")) {
      argv.emplace_back("--default-database-version=3");
    }
  }
  if (parameters) {
    for (const auto& [name, value] : parameters->pairs()) {
      if (reserved(name)) continue;
      // An empty value marks a bare flag: "no_password" with no value gives "--no-password",
      // without a trailing equals sign.
      if (value.empty()) {
        argv.push_back(fmt::format("--{}", switch_name(name)));
      } else {
        argv.push_back(fmt::format("--{}={}", switch_name(name), value));
      }
    }
  }
  return argv;
}

// Mirrors the --log-dir decision in build_command_line(); a change to one must be made in the
// other, or the recorded folder is no longer the one the engine writes to.
std::optional<std::filesystem::path> record_log_dir(
    const std::optional<ServerParameters>& parameters, const LaunchChoices& choices,
    const std::optional<std::filesystem::path>& cwd) {
  if (parameters) {
    for (const auto& [name, value] : parameters->pairs()) {
      if (name == "log_dir") return std::filesystem::path(value);
    }
  }
  if (choices.defaults_on) return cwd;
  return std::nullopt;
}

}  // namespace orvandb::process_detail
