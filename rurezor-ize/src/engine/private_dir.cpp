/*
 * Makes folders with mode 0700 and ties a session folder's life to its PrivateDir owner. An empty
 * path means nothing is owned, which is how moved-from and released owners skip the removal in the
 * destructor.
 */
#include "engine/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace rurezor::engine {

namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kMaxTakenNames = 1'000;
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    // Takes over the folder held so far and removes it when this block ends, after the new path is
    // in place.
    PrivateDir old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  fs::remove_all(path_, ec);
}

std::expected<PrivateDir, std::string> make_private_dir(const fs::path& parent,
                                                        const CandidateName& name,
                                                        std::uint64_t first) {
  for (std::uint64_t n = first; n < first + kMaxTakenNames; ++n) {
    fs::path candidate = parent / name(n);
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      // The mode is exact whatever the umask: mkdir can only narrow it.
      if (::chmod(candidate.c_str(), 0700) != 0) {
        // Saved first because rmdir may overwrite errno.
        const int err = errno;
        ::rmdir(candidate.c_str());
        return std::unexpected(std::string(std::strerror(err)));
      }
      return PrivateDir(std::move(candidate));
    }
    if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::unexpected(std::string("every candidate name is taken"));
}

std::expected<void, std::string> create_private_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::string("Not a directory"));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    // Parents come first, since mkdir creates just the last component.
    if (auto made = create_private_directories(parent); !made) return made;
  }
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace rurezor::engine
