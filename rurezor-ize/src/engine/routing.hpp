// Which database a tool call names, read once where the name comes in, and
// the alias the engine knows it by.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rurezor::engine {

inline constexpr std::string_view kPersistentAlias = "persistent";
/// The word a caller may use for the primary database.
inline constexpr std::string_view kLocalWord = "local";

/// A caller's database name, parsed: the primary, the persistent database, or
/// any other database by name. Letter case is ignored throughout.
class DatabaseTarget {
 public:
  enum class Kind : std::uint8_t { Primary, Persistent, Named };

  /// Absent, blank (only Unicode white space) or "local": the primary;
  /// "persistent": the persistent database; anything else: that name with
  /// its surrounding white space trimmed and its ASCII letters lowered.
  [[nodiscard]] static DatabaseTarget parse(std::optional<std::string_view> text);
  [[nodiscard]] static DatabaseTarget primary() { return DatabaseTarget(Kind::Primary, {}); }
  [[nodiscard]] static DatabaseTarget persistent() { return DatabaseTarget(Kind::Persistent, {}); }
  /// A tool's `database` and `persist` arguments: a given database wins over
  /// the flag; neither is the primary.
  [[nodiscard]] static DatabaseTarget from_arguments(const std::optional<std::string>& database,
                                                     std::optional<bool> persist);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_primary() const { return kind_ == Kind::Primary; }
  [[nodiscard]] bool is_persistent() const { return kind_ == Kind::Persistent; }
  /// The name of a `Named` target; empty for the other two.
  [[nodiscard]] const std::string& name() const { return name_; }
  /// The engine's alias for the target: `primary_alias`, "persistent" or the name.
  [[nodiscard]] std::string alias(std::string_view primary_alias) const;

  bool operator==(const DatabaseTarget&) const = default;

 private:
  DatabaseTarget(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  Kind kind_;
  std::string name_;
};

/// Whether a call only reads its target database or writes to it.
enum class TargetAccess : std::uint8_t { Read, Write };

/// A target the engine answered for: the primary, which statements reach
/// without naming it, or another database by its alias.
class ResolvedTarget {
 public:
  ResolvedTarget() = default;
  [[nodiscard]] static ResolvedTarget primary() { return {}; }
  [[nodiscard]] static ResolvedTarget database(std::string alias) {
    return ResolvedTarget(std::move(alias));
  }

  [[nodiscard]] bool is_primary() const { return !alias_; }
  /// The alias of a database other than the primary; none for the primary.
  [[nodiscard]] const std::optional<std::string>& alias() const { return alias_; }
  [[nodiscard]] std::optional<std::string_view> alias_view() const {
    return alias_ ? std::optional<std::string_view>(*alias_) : std::nullopt;
  }
  /// The name a user reads for the target: the alias, or "local" for the primary.
  [[nodiscard]] std::string label() const { return alias_ ? *alias_ : std::string(kLocalWord); }

  bool operator==(const ResolvedTarget&) const = default;

 private:
  explicit ResolvedTarget(std::string alias) : alias_(std::move(alias)) {}

  std::optional<std::string> alias_;
};

}  // namespace rurezor::engine
