/*
 * Builds the help page of each command as plain text, by appending a page's own heading, usage and
 * options to two blocks shared by all pages. The text is fixed and is not derived from the
 * parser's option tables, so a changed option has to be edited in both places. Spacing depends on
 * how each piece ends, which matters when pieces are reordered.
 */
#include "cli/help_text.hpp"

#include <string_view>

namespace rurezor::cli {
namespace {

// The global options, as every help page lists them (`--workspace` is hidden:
// still accepted, never advertised).
constexpr std::string_view kGlobalOptions =
    "      --persistent-db <PERSISTENT_DB>\n"
    "          Path to the persistent `.orvan` file. Defaults to the platform data dir (e.g. "
    "`~/Library/Application Support/orvandb/workspace.orvan` on macOS) or the "
    "`ORVANDB_PERSISTENT_DB` env var if set\n"
    "\n"
    "      --ephemeral-only\n"
    "          Skip opening any persistent database. The session has only the ephemeral primary "
    "plus any user-attached databases. Disables `save_query` persistence (queries fall back to "
    "session storage)\n"
    "\n"
    "      --read-only\n"
    "          Run in read-only mode: disables execute, `load_data`, `load_file`, and export to "
    "orvan format\n"
    "\n"
    "      --no-daemon\n"
    "          Disable the shared daemon and spawn a private `orvand` (legacy behavior)\n"
    "\n";

// Ends in a single line feed, unlike the global block, which ends in a blank line. It can
// therefore close a page as it is.
constexpr std::string_view kHelpOption =
    "  -h, --help\n"
    "          Print help\n";

}  // namespace

// Each topic fills the string from empty; a value outside the enum would leave it empty.
std::string help_text(HelpTopic topic) {
  std::string out;
  switch (topic) {
    case HelpTopic::Root:
      out += "MCP server for Orvan database analytics\n\n";
      out += "Usage: rurezor-ize [OPTIONS] [COMMAND]\n\n";
      out += "Commands:\n";
      out += "  daemon  Run as a background daemon managing a shared orvand process\n";
      out += "  help    Print this message or the help of the given subcommand(s)\n\n";
      out += "Options:\n";
      out += kGlobalOptions;
      out += kHelpOption;
      // The leading line feed makes the blank line that the help entry before it does not supply.
      // Only the root page lists the version option, as only the root level accepts it.
      out += "\n  -V, --version\n          Print version\n";
      break;
    case HelpTopic::Daemon:
      out += "Run as a background daemon managing a shared orvand process\n\n";
      out += "Usage: rurezor-ize daemon [OPTIONS] [COMMAND]\n\n";
      out += "Commands:\n";
      out += "  stop    Stop a running daemon\n";
      out += "  status  Show status of the running daemon\n";
      out += "  help    Print this message or the help of the given subcommand(s)\n\n";
      out += "Options:\n";
      out +=
          "      --port <PORT>\n"
          "          TCP port for health listener and single-instance lock. When omitted, the "
          "daemon scans from the base port to find a free port. For stop/status commands, "
          "omitting the port uses discovery + scanning to find the running daemon\n\n"
          "      --idle-timeout <IDLE_TIMEOUT>\n"
          "          Idle timeout in seconds before the daemon shuts down\n\n";
      // The daemon's own options above end in a blank line, so the global ones follow without a
      // separator.
      out += kGlobalOptions;
      out += kHelpOption;
      break;
    case HelpTopic::Stop:
    case HelpTopic::Status:
      // Both actions share one layout and differ in the description and usage line. Neither lists
      // the port or idle timeout, which the parser refuses after an action word.
      out += topic == HelpTopic::Stop ? "Stop a running daemon\n\n"
                                      : "Show status of the running daemon\n\n";
      out += topic == HelpTopic::Stop ? "Usage: rurezor-ize daemon stop [OPTIONS]\n\n"
                                      : "Usage: rurezor-ize daemon status [OPTIONS]\n\n";
      out += "Options:\n";
      out += kGlobalOptions;
      out += kHelpOption;
      break;
  }
  return out;
}

}  // namespace rurezor::cli
