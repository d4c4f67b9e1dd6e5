#pragma once
// The engine's command line: `orvand run <switches>`.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvand::process {

/// Switches as given. Names are stored without the leading "--" and with
/// every "_" turned into "-", so `--log_dir` and `--log-dir` are one switch;
/// a repeated switch keeps its last value; a bare switch has an empty value.
class CommandLine {
 public:
  /// Parses argv (argv[0] is skipped). Fails with a usage text when the
  /// first argument is not "run" or a value is missing.
  static std::expected<CommandLine, std::string> parse(const std::vector<std::string>& args);

  [[nodiscard]] bool has(const std::string& name) const;
  [[nodiscard]] std::optional<std::string> get(const std::string& name) const;
  [[nodiscard]] std::string get_or(const std::string& name, std::string fallback) const;
  /// Switches that the engine does not know, for a debug log line.
  [[nodiscard]] std::vector<std::string> unknown_switches() const;
  [[nodiscard]] const std::map<std::string, std::string>& all() const { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

/// "100M" → 104857600; K, M and G (either case) multiply by 1024 steps.
std::optional<std::uint64_t> parse_size(const std::string& text);

/// The text printed on a bad command line.
std::string usage_text();

}  // namespace orvand::process
