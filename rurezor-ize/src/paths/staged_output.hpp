// A write that replaces its destination only once it is complete: the new
// file or folder is made in a private folder beside the destination and
// renamed into place; whatever a failed write leaves goes with the folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "paths/paths.hpp"

namespace rurezor::paths {

class StagedOutput {
 public:
  /// Creates `<parent>/.<name>.<unique>.partial`: 0700, exclusively, never
  /// through a link. The dot hides it from loaders and folder watchers.
  [[nodiscard]] static PathResult<StagedOutput> beside(const std::filesystem::path& destination,
                                                       std::string_view label);

  StagedOutput(StagedOutput&& other) noexcept;
  StagedOutput& operator=(StagedOutput&&) = delete;
  StagedOutput(const StagedOutput&) = delete;
  /// Removes the folder with everything still in it.
  ~StagedOutput();

  /// Where the writer makes the new file or folder: the destination's own
  /// name inside the private folder (so that a writer that goes by the
  /// extension sees the same one).
  [[nodiscard]] const std::filesystem::path& entry() const noexcept { return entry_; }

  /// Renames the new file over the destination; a link there is replaced,
  /// never followed. With `replace` false an existing destination stays and
  /// the error is EEXIST. The operating system's error number on failure.
  [[nodiscard]] std::expected<void, int> move_into_place(bool replace);

  /// Puts the new folder at the destination in one step: an existing
  /// destination (a folder, a file or a link) trades places with it and is
  /// removed with the private folder. On failure the destination is as it was.
  [[nodiscard]] std::expected<void, int> swap_into_place();

 private:
  StagedOutput(std::filesystem::path dir, std::filesystem::path entry,
               std::filesystem::path destination);
  std::filesystem::path dir_, entry_, destination_;
};

}  // namespace rurezor::paths
