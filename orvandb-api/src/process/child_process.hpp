#pragma once
// A spawned child process: started with its standard streams on the null
// device and no inherited descriptors, always reaped by its owner.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace orvandb::process_detail {

/// Starts `argv[0]` with `argv`, the inherited environment and working
/// directory; stdin, stdout and stderr on /dev/null; every descriptor above 2
/// closed. Answers the pid or the errno of the failure.
[[nodiscard]] std::expected<pid_t, int> spawn_detached_io(const std::vector<std::string>& argv);

/// Whether the child has exited, reaping it when it has; errno on failure.
[[nodiscard]] std::expected<bool, int> try_reap(pid_t pid);

/// Waits at most `timeout` for the child to exit, woken by its exit rather
/// than by polling, and reaps it when it has; errno on failure.
[[nodiscard]] std::expected<bool, int> reap_within(pid_t pid, std::chrono::milliseconds timeout);

/// Waits for the child to exit and reaps it; errno on failure.
[[nodiscard]] std::expected<void, int> reap(pid_t pid);

/// SIGKILL, then reap. Best effort: for children whose start failed.
void kill_and_reap(pid_t pid) noexcept;

}  // namespace orvandb::process_detail
