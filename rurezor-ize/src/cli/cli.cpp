/*
 * Turns the argument list into either a filled Cli or an exit status with the text to print. One
 * left-to-right pass keeps a level (root, daemon, action) that rises as command words are met, and
 * this level decides which options and words are accepted next and which usage or help text is
 * shown. Long options go through a helper that writes into the Cli and moves the loop index past a
 * separate value. The parsing itself has no side effects; only the outer entry point prints and
 * ends the process.
 */
#include "cli/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "cli/help_text.hpp"
#include "platform/text/port.hpp"
#include "platform/text/utf8.hpp"

namespace rurezor::cli {
namespace {

// How many command words have been read: none, `daemon`, or `daemon` with its action. It only
// moves forward during a parse.
enum class Level { Root, Daemon, Action };

struct OptionDecl {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty: a flag
};

// Accepted at every level, so these may stand before or after `daemon` and its action.
constexpr OptionDecl kGlobal[] = {
    {"persistent-db", "PERSISTENT_DB"},
    {"workspace", "WORKSPACE"},
    {"ephemeral-only", ""},
    {"read-only", ""},
    {"no-daemon", ""},
};
// Found only while the level is Daemon: `daemon --port 80 stop` parses, but `--port 80 daemon` and
// `daemon stop --port 80` are refused.
constexpr OptionDecl kDaemonOnly[] = {{"port", "PORT"}, {"idle-timeout", "IDLE_TIMEOUT"}};

const OptionDecl* find_option(std::string_view name, Level level) {
  for (const auto& o : kGlobal) {
    if (o.name == name) return &o;
  }
  if (level == Level::Daemon) {
    for (const auto& o : kDaemonOnly) {
      if (o.name == name) return &o;
    }
  }
  return nullptr;
}

// The action is read only at the Action level, where anything but Stop is shown as status.
std::string usage_line(Level level, std::optional<DaemonAction> action) {
  switch (level) {
    case Level::Root:
      return "Usage: rurezor-ize [OPTIONS] [COMMAND]";
    case Level::Daemon:
      return "Usage: rurezor-ize daemon [OPTIONS] [COMMAND]";
    case Level::Action:
      return fmt::format("Usage: rurezor-ize daemon {} [OPTIONS]",
                         action == DaemonAction::Stop ? "stop" : "status");
  }
  // Reached only by a value outside the enum; every named level returns above.
  return {};
}

ParseExit usage_error(const std::string& message, Level level, std::optional<DaemonAction> action) {
  return ParseExit{2, "",
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                               usage_line(level, action))};
}

// Unsigned decimal with an optional leading "+", as the number readers of the
// command line accept it.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Wider than any 64-bit target: the value is checked after each digit, so it never exceeds ten
  // times the target's maximum plus nine before it is refused, and the arithmetic cannot wrap.
  unsigned __int128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // For a 64-bit target, 18446744073709551615 passes and 18446744073709551616 stops here.
    if (value > static_cast<unsigned __int128>(static_cast<T>(-1))) return std::nullopt;
  }
  return static_cast<T>(value);
}

std::optional<DaemonAction> action_of(std::string_view word) {
  if (word == "stop") return DaemonAction::Stop;
  if (word == "status") return DaemonAction::Status;
  return std::nullopt;
}

// `help [COMMAND]...`: the help of the named command.
std::variant<Cli, ParseExit> help_command(const std::vector<std::string>& args, std::size_t from,
                                          Level level, std::optional<DaemonAction> action) {
  // Walks the remaining words with the same level steps as the main parser: `help daemon stop`
  // goes from Root through Daemon to Action. A word that does not fit is reported with the usage
  // of the level reached so far.
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (level == Level::Root && word == "daemon") {
      level = Level::Daemon;
    } else if (level == Level::Daemon && action_of(word)) {
      level = Level::Action;
      action = action_of(word);
    } else {
      return usage_error(fmt::format("unrecognized subcommand '{}'", word), level, action);
    }
  }
  HelpTopic topic = level == Level::Root           ? HelpTopic::Root
                    : level == Level::Daemon       ? HelpTopic::Daemon
                    : action == DaemonAction::Stop ? HelpTopic::Stop
                                                   : HelpTopic::Status;
  return ParseExit{0, help_text(topic), ""};
}

// The long option at args[i] (its value may be the next argument, which
// `i` then passes): set on `cli`, or the exit that refuses it.
std::optional<ParseExit> take_long_option(const std::vector<std::string>& args, std::size_t& i,
                                          Cli& cli, std::vector<std::string>& seen, Level level,
                                          std::optional<DaemonAction> action) {
  const std::string& arg = args[i];
  std::string_view view = arg;
  std::string_view body = view.substr(2);
  std::optional<std::string> inline_value;
  // Only the first '=' separates name and value, so `--workspace=a=b` yields "a=b". An empty value
  // after '=' still counts as supplied.
  if (auto eq = body.find('='); eq != std::string_view::npos) {
    inline_value = std::string(body.substr(eq + 1));
    body = body.substr(0, eq);
  }
  const OptionDecl* decl = find_option(body, level);
  if (decl == nullptr) {
    return usage_error(fmt::format("unexpected argument '{}' found", arg), level, action);
  }
  std::string shown = decl->value_name.empty()
                          ? fmt::format("--{}", decl->name)
                          : fmt::format("--{} <{}>", decl->name, decl->value_name);
  // The list lives for the whole parse, so a global option given once before `daemon` and once
  // after it is also a repeat.
  for (const auto& s : seen) {
    if (s == decl->name) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", shown),
                         level, action);
    }
  }
  seen.emplace_back(decl->name);
  if (decl->value_name.empty()) {
    // A flag takes no value, so even `--read-only=` with nothing after the sign is refused.
    if (inline_value) {
      return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were "
                                     "expected",
                                     *inline_value, shown),
                         level, action);
    }
    if (decl->name == "ephemeral-only") cli.ephemeral_only = true;
    if (decl->name == "read-only") cli.read_only = true;
    if (decl->name == "no-daemon") cli.no_daemon = true;
    return std::nullopt;
  }
  std::string value;
  if (inline_value) {
    value = *inline_value;
  } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
    // Advancing the caller's index keeps the main loop from reading the value again as a command
    // word.
    value = args[++i];
  } else {
    return usage_error(fmt::format("a value is required for '{}' but none was supplied", shown),
                       level, action);
  }
  if (decl->name == "persistent-db") {
    cli.persistent_db = value;
  } else if (decl->name == "workspace") {
    cli.workspace = value;
  } else if (decl->name == "port") {
    auto port = platform::parse_port_number(value);
    if (!port) {
      return usage_error(fmt::format("invalid value '{}' for '{}': expected a number in "
                                     "0..=65535",
                                     value, shown),
                         level, action);
    }
    // The command is set here because this option is found only at the Daemon level, which
    // parse_args enters together with creating DaemonArgs.
    cli.command->port = *port;
  } else if (decl->name == "idle-timeout") {
    auto secs = parse_unsigned<std::uint64_t>(value);
    if (!secs) {
      return usage_error(fmt::format("invalid value '{}' for '{}': expected a number in "
                                     "0..=18446744073709551615",
                                     value, shown),
                         level, action);
    }
    cli.command->idle_timeout = *secs;
  }
  return std::nullopt;
}

}  // namespace

std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args) {
  Cli cli;
  Level level = Level::Root;
  std::optional<DaemonAction> action;
  std::vector<std::string> seen;
  bool only_positionals = false;

  // All arguments are checked before the first is interpreted, so a malformed one is refused even
  // when `--help` precedes it.
  for (const auto& a : args) {
    if (!platform::utf8::is_valid(a)) {
      return usage_error("invalid UTF-8 was detected in one or more arguments", level, action);
    }
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view view = arg;

    // After a bare "--" nothing is read as an option or subcommand any more. No positional
    // arguments exist, so any word that follows ends in the error at the bottom of the loop.
    if (!only_positionals && view == "--") {
      only_positionals = true;
      continue;
    }
    // Answers at once for the level reached so far: `daemon --help` shows the daemon page, `--help
    // daemon` the root page. Later arguments are not looked at.
    if (!only_positionals && (view == "-h" || view == "--help")) {
      HelpTopic topic = level == Level::Root           ? HelpTopic::Root
                        : level == Level::Daemon       ? HelpTopic::Daemon
                        : action == DaemonAction::Stop ? HelpTopic::Stop
                                                       : HelpTopic::Status;
      return ParseExit{0, help_text(topic), ""};
    }
    // Recognised at the root only; after `daemon` both spellings fall through to the unexpected
    // argument errors.
    if (!only_positionals && level == Level::Root && (view == "-V" || view == "--version")) {
      return ParseExit{0, fmt::format("{} {}\n", kProgramName, kCommandLineVersion), ""};
    }
    if (!only_positionals && view.starts_with("--") && view.size() > 2) {
      if (auto exit = take_long_option(args, i, cli, seen, level, action)) return std::move(*exit);
      continue;
    }
    // Short options are not bundled or given values: `-hV` ends here. A lone "-" passes on and is
    // treated as a word.
    if (!only_positionals && view.starts_with('-') && view.size() > 1) {
      return usage_error(fmt::format("unexpected argument '{}' found", arg), level, action);
    }

    // A word: a subcommand where one may stand, else an error.
    if (!only_positionals && level == Level::Root && view == "daemon") {
      level = Level::Daemon;
      // Must be set along with the level, since later branches dereference the command without a
      // check.
      cli.command = DaemonArgs{};
      continue;
    }
    if (!only_positionals && level == Level::Daemon && action_of(view)) {
      level = Level::Action;
      action = action_of(view);
      cli.command->action = action;
      continue;
    }
    if (!only_positionals && level != Level::Action && view == "help") {
      return help_command(args, i + 1, level, action);
    }
    if (level != Level::Action && !only_positionals) {
      return usage_error(fmt::format("unrecognized subcommand '{}'", arg), level, action);
    }
    return usage_error(fmt::format("unexpected argument '{}' found", arg), level, action);
  }
  return cli;
}

// Returns only on success. Otherwise it writes both texts, of which either may be empty, flushes
// them and exits with the parser's status.
Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto result = parse_args(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(result);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

}  // namespace rurezor::cli
