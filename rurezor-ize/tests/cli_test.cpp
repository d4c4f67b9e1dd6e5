/*
 * Feeds argument lists to `parse_args` and pins both sides of its result: the `Cli` of an accepted
 * list, and the status, output and error text of a `ParseExit`. Lists that must parse go through
 * `accept` and those that ask for version or help through `exit_of`, while the refusals stand in a
 * table whose test unpacks the result itself. The lists hold no program name: their first element
 * is already an argument. The tests share no changing state, so their order does not matter.
 */
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace {

using rurezor::cli::Cli;
using rurezor::cli::DaemonAction;
using rurezor::cli::parse_args;
using rurezor::cli::ParseExit;

// A refusal is recorded as a failure but does not end the test: the caller gets a default `Cli`
// and its own checks still run.
Cli accept(std::vector<std::string> args) {
  auto r = parse_args(args);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "refused: " << exit->err;
    return {};
  }
  return std::get<Cli>(r);
}

TEST(ParseArgs, NoArgumentsIsClientModeWithDefaults) {
  Cli c = accept({});
  EXPECT_FALSE(c.persistent_db);
  EXPECT_FALSE(c.workspace);
  EXPECT_FALSE(c.ephemeral_only || c.read_only || c.no_daemon);
  EXPECT_FALSE(c.command);
}

TEST(ParseArgs, ValuesKeptExactly) {
  // The leading space, the inner space and the tilde must come back untouched, so the parser may
  // neither trim nor expand a value. Both spellings are covered, the value as its own argument and
  // after `=`.
  Cli c = accept({"--persistent-db", " ~/x y.orvan", "--workspace=w", "--read-only"});
  EXPECT_EQ(c.persistent_db, " ~/x y.orvan");
  EXPECT_EQ(c.workspace, "w");
  EXPECT_TRUE(c.read_only);
}

TEST(ParseArgs, GlobalFlagsAfterSubcommands) {
  // Global options may stand after `daemon` or even after `stop` and still land in the outer
  // `Cli`. `--port` belongs to `daemon` and has to come before the action; the refusal table holds
  // the opposite order.
  Cli c = accept(
      {"daemon", "--read-only", "--port", "0", "stop", "--no-daemon", "--persistent-db", "p"});
  ASSERT_TRUE(c.command);
  EXPECT_EQ(c.command->port, 0);
  EXPECT_EQ(c.command->action, DaemonAction::Stop);
  EXPECT_TRUE(c.read_only);
  EXPECT_TRUE(c.no_daemon);
  EXPECT_EQ(c.persistent_db, "p");
}

TEST(ParseArgs, DaemonValues) {
  // These are the edges of the ranges: 65535 and 18446744073709551615 (2^64 - 1) are accepted,
  // while the refusal table has each of them plus one. A leading plus sign is allowed.
  Cli c = accept({"daemon", "--idle-timeout", "0", "--port=+65535"});
  ASSERT_TRUE(c.command);
  EXPECT_EQ(c.command->idle_timeout, 0u);
  EXPECT_EQ(c.command->port, 65535);
  EXPECT_FALSE(c.command->action);
  Cli big = accept({"daemon", "--idle-timeout", "18446744073709551615", "status"});
  EXPECT_EQ(big.command->idle_timeout, 18446744073709551615ull);
  EXPECT_EQ(big.command->action, DaemonAction::Status);
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // first line after "error: "
};

// The two negative ports fail for different reasons. As its own argument, `-1` is not taken as the
// value, so `--port` lacks one; after `=` it is the value and is refused as such. A global flag
// counts as repeated even when `daemon` stands between its two uses.
const RefusedCase kRefused[] = {
    {"unknown option", {"--bogus"}, "unexpected argument '--bogus' found"},
    {"port after action",
     {"daemon", "stop", "--port", "7485"},
     "unexpected argument '--port' found"},
    {"port at top level", {"--port", "1"}, "unexpected argument '--port' found"},
    {"port too big", {"daemon", "--port", "65536"}, "invalid value '65536' for '--port <PORT>'"},
    {"port negative", {"daemon", "--port", "-1"}, "a value is required for '--port <PORT>'"},
    {"port negative inline", {"daemon", "--port=-1"}, "invalid value '-1' for '--port <PORT>'"},
    {"port empty", {"daemon", "--port="}, "invalid value '' for '--port <PORT>'"},
    {"idle timeout too big",
     {"daemon", "--idle-timeout", "18446744073709551616"},
     "invalid value '18446744073709551616' for '--idle-timeout <IDLE_TIMEOUT>'"},
    {"missing value",
     {"--persistent-db"},
     "a value is required for '--persistent-db <PERSISTENT_DB>' but none was supplied"},
    {"repeated flag",
     {"--read-only", "daemon", "--read-only"},
     "the argument '--read-only' cannot be used multiple times"},
    {"repeated value",
     {"--workspace", "a", "--workspace", "b"},
     "the argument '--workspace <WORKSPACE>' cannot be used multiple times"},
    {"flag with value", {"--no-daemon=1"}, "unexpected value '1' for '--no-daemon'"},
    {"unknown subcommand", {"serve"}, "unrecognized subcommand 'serve'"},
    {"unknown action", {"daemon", "restart"}, "unrecognized subcommand 'restart'"},
    {"argument after action", {"daemon", "status", "now"}, "unexpected argument 'now' found"},
    {"version after daemon", {"daemon", "--version"}, "unexpected argument '--version' found"},
    {"invalid utf-8",
     {"--persistent-db", "a\xff"},
     "invalid UTF-8 was detected in one or more arguments"},
    {"short unknown", {"-x"}, "unexpected argument '-x' found"},
};

TEST(ParseArgs, RefusedWithStatusTwo) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    auto r = parse_args(c.args);
    // An accepted list ends the whole loop here, since there is no `ParseExit` to look into; the
    // checks below only record a failure and let the later cases run.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    const auto& exit = std::get<ParseExit>(r);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    // `rfind` from position 0 can match only at the start, so a result of 0 means that the error
    // begins with this text. Whatever follows it is left open, apart from the usage line checked
    // next.
    EXPECT_EQ(exit.err.rfind(std::string("error: ") + c.message, 0), 0u) << exit.err;
    EXPECT_NE(exit.err.find("Usage: rurezor-ize"), std::string::npos);
  }
}

// The counterpart of `accept`. It returns a value, so it cannot use ASSERT; an accepted list is
// recorded as a failure and gives an empty `ParseExit`.
ParseExit exit_of(std::vector<std::string> args) {
  auto r = parse_args(args);
  EXPECT_TRUE(std::holds_alternative<ParseExit>(r));
  return std::holds_alternative<ParseExit>(r) ? std::get<ParseExit>(r) : ParseExit{};
}

TEST(ParseArgs, VersionOutput) {
  for (const char* flag : {"--version", "-V"}) {
    auto e = exit_of({flag});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "rurezor-ize 0.5.5.rcdbcd8e6\n");
    EXPECT_TRUE(e.err.empty());
  }
}

TEST(ParseArgs, HelpHidesWorkspace) {
  // Each spelling of help, at each level, must list the global `--persistent-db` but keep
  // `--workspace` out, although the parser accepts that option.
  for (auto args : std::vector<std::vector<std::string>>{{"--help"},
                                                         {"-h"},
                                                         {"help"},
                                                         {"daemon", "--help"},
                                                         {"help", "daemon"},
                                                         {"daemon", "help", "stop"},
                                                         {"daemon", "status", "-h"}}) {
    auto e = exit_of(args);
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.out.find("--persistent-db <PERSISTENT_DB>"), std::string::npos);
    EXPECT_EQ(e.out.find("--workspace"), std::string::npos);
  }
  // The loop's checks would pass if each spelling printed the same page; these three tie a
  // spelling to the text of its own level.
  EXPECT_NE(exit_of({"--help"}).out.find("MCP server for Orvan database analytics"),
            std::string::npos);
  EXPECT_NE(exit_of({"help", "daemon"}).out.find("--idle-timeout <IDLE_TIMEOUT>"),
            std::string::npos);
  EXPECT_NE(exit_of({"daemon", "help", "stop"}).out.find("Stop a running daemon"),
            std::string::npos);
}

}  // namespace
