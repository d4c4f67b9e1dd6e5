// Folders of one session in the shared temporary folder. Another user may
// have planted a folder or a symbolic link at any name we could choose, so
// each folder is made by one exclusive mkdir with mode 0700 (which never
// follows a link) and a name already taken moves on to the next number.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

namespace rurezor::engine {

/// A folder this process made; removed with its contents when the owner ends,
/// unless released.
class PrivateDir {
 public:
  PrivateDir() = default;
  explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
  PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateDir& operator=(PrivateDir&& other) noexcept;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// Keeps the folder; the owner forgets it.
  std::filesystem::path release() noexcept { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

/// The name of candidate `n` in `parent` (for instance "rurezor-ize-<pid>-<n>").
using CandidateName = std::function<std::string(std::uint64_t n)>;

/// Makes the first free candidate from `first` on: mkdir with mode 0700, a
/// taken name (a folder, a file or a link of anyone) tries the next number.
/// Gives up after 1,000 taken names or on any other failure, with its reason.
[[nodiscard]] std::expected<PrivateDir, std::string> make_private_dir(
    const std::filesystem::path& parent, const CandidateName& name, std::uint64_t first = 0);

/// Creates `dir` and its missing parents, each new folder with mode 0700.
/// Folders that exist already are left as they are.
[[nodiscard]] std::expected<void, std::string> create_private_directories(
    const std::filesystem::path& dir);

}  // namespace rurezor::engine
