#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "version.hpp"

namespace rurezor::cli {

/// The program's name and the version that the command line reports.
inline constexpr const char* kProgramName = "rurezor-ize";
inline constexpr const char* kCommandLineVersion = kVersionWithRevision;

enum class DaemonAction : std::uint8_t { Stop, Status };

struct DaemonArgs {
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> idle_timeout;
  std::optional<DaemonAction> action;  ///< absent: run the daemon
};

/// The parsed command line. Values are kept exactly as written.
struct Cli {
  std::optional<std::string> persistent_db;
  std::optional<std::string> workspace;
  bool ephemeral_only = false;
  bool read_only = false;
  bool no_daemon = false;
  std::optional<DaemonArgs> command;  ///< present for `daemon` and its actions

  /// Reads the process's arguments. Help and version requests and malformed
  /// command lines print their text and end the process (0 and 2).
  static Cli parse(int argc, char** argv);
};

/// What the parser decided when it did not produce a `Cli`: text for standard
/// output (help, version: status 0) or standard error (usage error: status 2).
struct ParseExit {
  int status;
  std::string out;
  std::string err;
};

/// The parser itself, without touching the process: `args` excludes the program name.
std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args);

}  // namespace rurezor::cli
