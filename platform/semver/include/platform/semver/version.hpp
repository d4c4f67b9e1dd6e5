#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::semver {

/// A semantic version as written: the three numbers and the dot-separated
/// identifiers after "-" (pre-release) and "+" (build metadata). Numbers are
/// kept as their digit text so that no value is too large to compare.
struct Version {
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  /// Reads the strict syntax: no leading "v", no blanks, no missing number, no
  /// leading zero in a number or a numeric pre-release identifier, no empty
  /// identifier, identifiers of ASCII letters, digits and "-" only.
  static std::optional<Version> parse(std::string_view text);

  bool operator==(const Version&) const = default;
};

/// Precedence first (the three numbers, then the pre-release: a version without
/// one ranks above the same version with one); when equal, the build metadata
/// breaks the tie (none ranks below any). Identifiers compare one by one:
/// numeric ones as numbers and below alphanumeric ones, alphanumeric ones in
/// ASCII order; a longer list ranks above a shorter one that it starts with.
std::strong_ordering compare(const Version& a, const Version& b);

/// True only when both texts read as versions and `a` ranks strictly above `b`.
bool is_newer(std::string_view a, std::string_view b);

}  // namespace platform::semver
