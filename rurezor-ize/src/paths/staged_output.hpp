// A write that replaces its destination only once it is complete: the new
// file or folder is made in a private folder beside the destination and
// renamed into place; whatever a failed write leaves goes with the folder.
// The destination's folder is opened once and every later step is made
// relative to that descriptor, so a link in the path that another user
// turns meanwhile cannot move the private folder, the checks or the final
// rename to another folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "paths/paths.hpp"
#include "platform/unique_fd.hpp"

namespace rurezor::paths {

class StagedOutput {
 public:
  /// Opens the destination's folder and creates `.<name>.<unique>.partial`
  /// in it: 0700, exclusively, never through a link. The dot hides it from
  /// loaders and folder watchers. `open_databases` are the files the
  /// destination may never be (see judge_destination).
  [[nodiscard]] static PathResult<StagedOutput> beside(
      const std::filesystem::path& destination, std::string_view label,
      std::vector<std::filesystem::path> open_databases = {});

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  StagedOutput(const StagedOutput&) = delete;
  /// Removes the folder with everything still in it.
  ~StagedOutput();

  /// Where the writer makes the new file or folder: the destination's own
  /// name inside the private folder (so that a writer that goes by the
  /// extension sees the same one), reached through this process's
  /// descriptor of that folder (/proc/<pid>/fd/<n>/<name>), a name that no
  /// link can redirect. The engine, run as the same user, writes there too.
  [[nodiscard]] const std::filesystem::path& entry() const noexcept { return entry_; }

  /// The private folder's own name inside the destination's folder.
  [[nodiscard]] const std::string& folder_name() const noexcept { return folder_name_; }

  /// PERMISSION_DENIED when the destination's entry in the opened folder is
  /// (or, through links or as a hard link, leads to) one of the open
  /// database files or a write-ahead log of one: the judgement of
  /// refuse_open_database, made on the folder the rename goes to. Run just
  /// before moving into place.
  [[nodiscard]] PathResult<void> judge_destination() const;

  /// Renames the new file over the destination; a link there is replaced,
  /// never followed. With `replace` false an existing destination stays and
  /// the error is EEXIST. The operating system's error number on failure.
  [[nodiscard]] std::expected<void, int> move_into_place(bool replace);

  /// Puts the new folder at the destination in one step: an existing
  /// destination (a folder, a file or a link) trades places with it and is
  /// removed with the private folder. On failure the destination is as it was.
  [[nodiscard]] std::expected<void, int> swap_into_place();

 private:
  StagedOutput() = default;
  platform::UniqueFd folder_;  // the destination's folder
  platform::UniqueFd stage_;   // the private folder inside it
  std::string folder_name_;    // the private folder's name in `folder_`
  std::string name_;           // the destination's name in `folder_`
  std::filesystem::path entry_, destination_;
  std::string label_;
  std::vector<std::filesystem::path> open_databases_;
};

}  // namespace rurezor::paths
