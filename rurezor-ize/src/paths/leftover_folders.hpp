#pragma once

// What a session or an engine that was killed (SIGKILL, a crash) leaves in
// shared folders: a half-written export's hidden staging folder beside its
// destination, a session's ephemeral and log folders and an engine's folder
// of read links in the temporary folder. A later process removes them once
// it can tell that their maker is gone: the folder must be a real folder
// (never a link, which is not followed), the user's own, and its maker's
// process no longer there. Anything else is left alone.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rurezor::paths {

/// The maker of ".<name>.<pid>-<n>-<16 hex>.partial", none for another name.
[[nodiscard]] std::optional<pid_t> staged_output_owner(std::string_view name);

/// The maker of a session folder: "rurezor-ize-<pid>-<n>" (a primary
/// database's), "rurezor-ize-<pid>" or "rurezor-ize-<pid>-log-<n>" (logs);
/// none for another name.
[[nodiscard]] std::optional<pid_t> session_folder_owner(std::string_view name);

/// True for "orvand-reads-" and six letters or digits: the folder of read
/// links an engine made in the temporary folder.
[[nodiscard]] bool is_engine_reads_folder(std::string_view name);

/// Removes the staged outputs in `dir` whose maker is gone; their names.
std::vector<std::string> remove_ended_staged_outputs(const std::filesystem::path& dir);

/// Removes the session folders and engine read folders in `temp` whose maker
/// is gone; their names. An engine's folder carries no process id: it counts
/// as gone when it was last changed before every running engine of this user
/// started (each engine makes its own folder after its start).
std::vector<std::string> remove_ended_session_folders(const std::filesystem::path& temp);
/// The same with the running engines' start times (seconds since the epoch)
/// given; none keeps every engine folder.
std::vector<std::string> remove_ended_session_folders(
    const std::filesystem::path& temp, const std::optional<std::vector<long long>>& engine_starts);

/// `remove_ended_session_folders` on the temporary folder, what was removed
/// logged.
void sweep_ended_session_folders();

/// `remove_ended_staged_outputs` on `dir`, what was removed logged.
void sweep_ended_staged_outputs(const std::filesystem::path& dir);

}  // namespace rurezor::paths
