/*
 * Turns the arguments after `run` into a map from switch name to text and answers lookups on it.
 * Names pass through `normalise` both when stored and when looked up, so the two spellings of a
 * switch meet in one entry. Values stay uninterpreted here: callers convert them, for sizes with
 * `parse_size`. Unknown names are kept and can be listed, while malformed arguments fail the
 * parse.
 */
#include "process/command_line.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace orvand::process {
namespace {

// Makes `--max_connections` and `--max-connections` the same switch.
std::string normalise(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Switches whose value may be the next argument.
bool takes_next(const std::string& name) {
  return name == "callback-connection" || name == "listen-connection";
}

// Used for reporting alone: a switch missing here is still stored and readable, but
// `unknown_switches` lists it. The array size must follow the list, as a size too large would add
// empty names and one too small doesn't compile.
constexpr std::array<std::string_view, 26> kKnown{"callback-connection",
                                                  "listen-connection",
                                                  "log-dir",
                                                  "log-file-size-limit",
                                                  "log-file-max-count",
                                                  "log-config",
                                                  "no-password",
                                                  "init-user",
                                                  "grpc-threads",
                                                  "grpc-persist-results",
                                                  "auth-method",
                                                  "password",
                                                  "threads",
                                                  "memory-limit",
                                                  "max-connections",
                                                  "allow-multi-statement",
                                                  "notices",
                                                  "allowed-directories",
                                                  "language",
                                                  "date-style",
                                                  "date-style-lenient",
                                                  "default-database-version",
                                                  "log-file-prefix",
                                                  "helpers-trace",
                                                  "help",
                                                  "version"};

}  // namespace

std::string usage_text() {
  return "usage: orvand run --callback-connection <host:port> --listen-connection <descriptor> "
         "[--name=value | --name]...\n";
}

std::expected<CommandLine, std::string> CommandLine::parse(const std::vector<std::string>& args) {
  // `args[0]` is the program's own name, so the command is `args[1]` and switches start at index
  // 2.
  if (args.size() < 2 || args[1] != "run") return std::unexpected(usage_text());
  CommandLine cl;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string_view a = args[i];
    // The length test refuses a bare "--", which would leave an empty name.
    if (a.size() < 3 || a.substr(0, 2) != "--") {
      return std::unexpected("unexpected argument \"" + std::string(a) + "\"\n" + usage_text());
    }
    a.remove_prefix(2);
    // Splitting at the first '=' lets the value contain more of them: `--log-config=a=b` stores
    // "a=b". When a switch is repeated, the last value replaces the earlier one.
    std::size_t eq = a.find('=');
    if (eq != std::string_view::npos) {
      cl.values_[normalise(a.substr(0, eq))] = std::string(a.substr(eq + 1));
      continue;
    }
    std::string name = normalise(a);
    if (takes_next(name)) {
      if (i + 1 >= args.size()) {
        return std::unexpected("switch --" + name + " needs a value\n" + usage_text());
      }
      // The next argument is taken whatever it looks like, even if it starts with "--", and `++i`
      // keeps the loop from reading it again as a switch.
      cl.values_[name] = args[++i];
      continue;
    }
    // Other switches need '=' to carry a value. `--threads 4` stores "" for `threads` and then
    // fails on "4" as an unexpected argument.
    cl.values_[name] = "";
  }
  return cl;
}

bool CommandLine::has(const std::string& name) const {
  return values_.contains(normalise(name));
}

std::optional<std::string> CommandLine::get(const std::string& name) const {
  auto it = values_.find(normalise(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// The fallback applies only to an absent switch; one given without a value returns "".
std::string CommandLine::get_or(const std::string& name, std::string fallback) const {
  auto v = get(name);
  return v ? *v : std::move(fallback);
}

std::vector<std::string> CommandLine::unknown_switches() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) {
    if (std::find(kKnown.begin(), kKnown.end(), k) == kKnown.end()) out.push_back(k);
  }
  return out;
}

// Reads a whole number with an optional binary unit: "2k" and "2KB" both give 2 * 1024 = 2048.
// Anything else, including a fraction such as "1.5G", gives no value.
std::optional<std::uint64_t> parse_size(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t mult = 1;
  std::string_view digits = text;
  // Drops the B only after a unit letter, so "100MB" becomes "100M", while "100B" keeps it and is
  // refused by the check that all digits were read.
  if (digits.size() > 1 && (digits.back() == 'b' || digits.back() == 'B') &&
      std::string_view("kKmMgG").find(digits[digits.size() - 2]) != std::string_view::npos)
    digits.remove_suffix(1);
  // `back()` needs at least one character: empty text was refused above, and the B is removed only
  // from two or more.
  switch (digits.back()) {
    case 'k':
    case 'K':
      mult = 1024ULL;
      digits.remove_suffix(1);
      break;
    case 'm':
    case 'M':
      mult = 1024ULL * 1024;
      digits.remove_suffix(1);
      break;
    case 'g':
    case 'G':
      mult = 1024ULL * 1024 * 1024;
      digits.remove_suffix(1);
      break;
    default:
      break;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // `from_chars` stops quietly at the first character it can't use, so the end pointer must be
  // compared too. A lone "K" leaves no digits and is refused, as is a number beyond 64 bits.
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty())
    return std::nullopt;
  // Dividing first finds an overflow without causing one: with G the largest accepted number is
  // 17179869183, and one more would wrap to 0.
  if (v > UINT64_MAX / mult) return std::nullopt;
  return v * mult;
}

}  // namespace orvand::process
