/*
 * Attaches further database files to an engine under aliases and keeps a list of them, so that
 * they can be attached again after a reconnect. An attach checks the alias, creates the file if
 * asked to, runs ATTACH, pins the search path to the primary database and seeds or sweeps the
 * file; only then is the entry listed. When pinning or seeding fails, the ATTACH is rolled back.
 * The registry's mutex is held while the engine runs these statements, so the list and the
 * engine's attachments change under one lock.
 */
#include "attach/attach_registry.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "engine/engine.hpp"
#include "engine/staging_tables.hpp"
#include "errors/logged_error.hpp"
#include "orvandb/names.hpp"
#include "platform/log/log.hpp"
#include "table_catalog/table_catalog.hpp"

namespace rurezor::attach {

namespace fs = std::filesystem;
using errors::ErrorCode;
using errors::McpError;
using orvandb::names::quote_identifier;
using orvandb::names::quote_literal;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = platform::log::get("orvandb_mcp::attach");
  return logger;
}

std::unexpected<McpError> invalid(std::string message) {
  return std::unexpected(McpError::make(ErrorCode::InvalidArgument, std::move(message)));
}

// Valid UTF-8 is kept; every byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the sequence length. A stray continuation byte (10xxxxxx)
    // matches none of the patterns, gets 0 and is replaced.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // The length is checked against the end of the input first, so the loop below never reads past
    // it.
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values above U+10FFFF are not valid.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (in[i + k] & 0x3F);
      // Smallest code point allowed for each length, indexed by `len`. The bytes C0 AF have length
      // 2 but decode to 0x2F, which is below 0x80, so they are refused as overlong.
      const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next one is tested as a possible start of its own. An
      // input ending in the cut-off sequence E2 82 therefore gives two replacement characters.
      ++i;
    }
  }
  return out;
}

std::string path_sql(const fs::path& path) {
  return quote_identifier(lossy_utf8(path.native()));
}

// A read-only attachment asks the engine for its read-only mode, so that no
// statement of any tool can write into it, whatever name it uses.
std::string attach_sql(const Attachment& a) {
  return fmt::format("ATTACH DATABASE {} AS {}{}", path_sql(a.path), quote_identifier(a.alias),
                     a.writable ? "" : " (READ_ONLY)");
}

std::string detach_sql(std::string_view alias) {
  return fmt::format("DETACH DATABASE {}", quote_identifier(alias));
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

Json source_json(const fs::path& path) {
  Json j = Json::object();
  j["kind"] = "local_file";
  j["path"] = lossy_utf8(path.native());
  return j;
}

Json Attachment::to_json() const {
  Json j = Json::object();
  j["alias"] = alias;
  j["source"] = source_json(path);
  j["kind"] = "local_file";
  j["writable"] = writable;
  j["attached_at"] = table_catalog::rfc3339(attached_at);
  return j;
}

// The reserved word is compared in lower case, so LOCAL is refused too. The length is counted in
// bytes, which equals characters for any alias that passes, since only ASCII is allowed.
Expected<void> validate_alias(std::string_view alias) {
  if (engine::ascii_lower(alias) == engine::kLocalWord)
    return invalid(
        "'local' is reserved for the primary workspace and cannot be used as an attach alias.");
  if (alias.empty() || alias.size() > 63) return invalid("Alias must be 1..=63 characters");
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(alias.front()))
    return invalid(fmt::format("Alias '{}' must start with a letter or underscore", alias));
  for (std::size_t i = 1; i < alias.size(); ++i) {
    const char c = alias[i];
    if (letter(c) || (c >= '0' && c <= '9')) continue;
    // Name the whole character, not just its first byte.
    std::size_t len = 1;
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0xC0 up lead a sequence of two to four bytes. For "aé" the loop stops at C3,
    // takes two bytes and the message shows é; the length is cut at the end of the alias.
    if (u >= 0xC0) len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : 2;
    return invalid(fmt::format(
        "Alias '{}' contains invalid character '{}'. Allowed: [A-Za-z_][A-Za-z0-9_]{{0,62}}", alias,
        lossy_utf8(alias.substr(i, std::min(len, alias.size() - i)))));
  }
  return {};
}

// True means that a missing file is to be created. An absent or blank value means the same as
// 'error'. Surrounding white space is dropped, but letter case counts, so 'Create' is refused.
Expected<bool> parse_on_missing(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string_view v = *value;
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  if (v == "create") return true;
  if (v == "error" || v.empty()) return false;
  return invalid(fmt::format("on_missing must be 'error' or 'create', got '{}'", v));
}

// Names the primary database as the search path, so that unqualified names are looked up there and
// not in an attachment.
Expected<void> repin_search_path(Engine& engine) {
  auto r = engine.execute(
      fmt::format("SET schema_search_path = {}", quote_literal(engine.primary_alias())));
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Expected<void> reset_search_path(Engine& engine) {
  // An engine with a persistent primary keeps its pin even when nothing is attached; only one
  // without it goes back to the engine's default.
  if (engine.persistent_path()) return repin_search_path(engine);
  auto r = engine.execute("RESET schema_search_path");
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Expected<Attachment> attach_database(AttachRegistry& registry, Engine& engine,
                                     const AttachRequest& request) {
  if (auto ok = validate_alias(request.alias); !ok) return std::unexpected(std::move(ok).error());
  // The alias is stored in lower case, and lookup and detach lower theirs too, so Sales and SALES
  // mean one attachment. The time stays unset until the attach has succeeded.
  Attachment entry{engine::ascii_lower(request.alias), request.path, request.writable, {}};
  // Held from the duplicate test to the final insertion; otherwise two calls with the same alias
  // could both pass the test.
  std::lock_guard lock(registry.mutex_);
  for (const auto& e : registry.entries_)
    if (e.alias == entry.alias)
      return invalid(fmt::format(
          "Alias '{}' is already in use. Detach it first or pick a different alias.", entry.alias));
  bool created = false;
  std::error_code ec;
  (void)fs::status(entry.path, ec);
  // A path whose status cannot be read is handled like one that does not exist.
  if (ec || !fs::exists(entry.path, ec)) {
    if (!request.create)
      return std::unexpected(McpError::make(
          ErrorCode::FileNotFound,
          fmt::format(
              "Attach path does not exist: {}. Pass on_missing='create' (with writable:true) "
              "to create an empty .orvan file at that path.",
              lossy_utf8(entry.path.native()))));
    if (!request.writable)
      return invalid(
          "on_missing='create' requires writable:true — an empty .orvan file that cannot be "
          "written "
          "to cannot be populated.");
    auto made =
        engine.execute(fmt::format("CREATE DATABASE IF NOT EXISTS {}", path_sql(entry.path)));
    if (!made) return std::unexpected(std::move(made).error());
    // Remembered because a new file needs its catalog table seeded, while a file that was already
    // there may need sweeping instead.
    created = true;
  }
  if (auto r = engine.execute(attach_sql(entry)); !r) return std::unexpected(std::move(r).error());
  // The entry is not listed yet, so undoing the ATTACH is all the rollback there is. The caller
  // gets the pinning error; a failed undo is only logged.
  if (auto pinned = repin_search_path(engine); !pinned) {
    if (auto undo = engine.execute(detach_sql(entry.alias)); !undo)
      log()->warn(
          "rollback DETACH after schema_search_path failure also failed; connection is in an "
          "inconsistent state — reconnect will clear it alias={} err={}",
          entry.alias, errors::logged(undo.error()));
    return std::unexpected(std::move(pinned).error());
  }
  if (created) {
    if (auto seeded = table_catalog::ensure_catalog_table(engine, entry.alias); !seeded) {
      if (auto undo = engine.execute(detach_sql(entry.alias)); !undo)
        log()->warn(
            "rollback DETACH after _table_catalog seed failure also failed; alias may remain "
            "attached until reconnect alias={} err={}",
            entry.alias, errors::logged(undo.error()));
      // With no other attachment listed, the pin made above is taken back as well. The result is
      // dropped so that the seeding error is the one reported.
      if (registry.entries_.empty()) (void)reset_search_path(engine);
      return std::unexpected(std::move(seeded).error());
    }
  }
  // A writable file may hold the staging tables of a session that was killed
  // while it copied or merged into it.
  if (entry.writable && !created) engine::sweep_orphaned_staging_tables(engine, entry.alias);
  entry.attached_at = table_catalog::now_utc();
  // Listed last, so a step that returned early leaves no entry behind for lookups or a replay to
  // find.
  registry.entries_.push_back(entry);
  return entry;
}

Expected<bool> detach_database(AttachRegistry& registry, Engine& engine, std::string_view alias) {
  const std::string key = engine::ascii_lower(alias);
  std::lock_guard lock(registry.mutex_);
  auto it = std::find_if(registry.entries_.begin(), registry.entries_.end(),
                         [&](const Attachment& a) { return a.alias == key; });
  // An unknown alias is not an error: false tells the caller that nothing was attached under it.
  if (it == registry.entries_.end()) return false;
  if (auto r = engine.execute(detach_sql(key)); !r) return std::unexpected(std::move(r).error());
  // Erased only after DETACH succeeded; a refused detach leaves the entry listed, so it can be
  // tried again.
  registry.entries_.erase(it);
  if (registry.entries_.empty()) {
    // The database is already detached at this point, so a failed reset is logged and the call
    // still reports success.
    if (auto reset = reset_search_path(engine); !reset)
      log()->warn(
          "detach succeeded but could not reset schema_search_path; unqualified queries should "
          "still work against the primary err={}",
          errors::logged(reset.error()));
  }
  return true;
}

// Gives a copy, which stays valid after the lock is released even if the entry is detached
// meanwhile.
std::optional<Attachment> AttachRegistry::get(std::string_view alias) const {
  const std::string key = engine::ascii_lower(alias);
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.alias == key) return e;
  return std::nullopt;
}

std::vector<Attachment> AttachRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

Expected<void> AttachRegistry::replay_all(Engine& engine) {
  std::lock_guard lock(mutex_);
  std::vector<Attachment> taken;
  // The list is emptied first and only entries that attach again are put back, in their old order
  // and with their original time. If the second of three files is gone, the first and third
  // remain.
  taken.swap(entries_);
  for (auto& entry : taken) {
    // A file that disappeared must not be re-created by the attach.
    std::error_code ec;
    // A failed check also yields false, so a path that cannot be examined is dropped like a
    // missing file.
    if (!fs::exists(entry.path, ec)) {
      log()->warn("dropping attachment that failed to replay after reconnect alias={} err={}",
                  entry.alias, "the database file no longer exists");
      continue;
    }
    if (auto r = engine.execute(attach_sql(entry)); !r) {
      log()->warn("dropping attachment that failed to replay after reconnect alias={} err={}",
                  entry.alias, errors::logged(r.error()));
      continue;
    }
    entries_.push_back(std::move(entry));
  }
  if (!entries_.empty())
    if (auto pinned = repin_search_path(engine); !pinned)
      log()->warn("replay_all: could not re-pin schema_search_path after reconnect err={}",
                  errors::logged(pinned.error()));
  // Failures are logged rather than returned, so one lost attachment does not keep the others from
  // being replayed.
  return {};
}

}  // namespace rurezor::attach
