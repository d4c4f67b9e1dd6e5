#pragma once
// A fresh folder under the system's temporary folder, removed at the end.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace orvandb::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvandb-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  /// Writes `text` to `name` inside the folder, executable when asked.
  std::filesystem::path write(const std::string& name, const std::string& text,
                              bool executable = false) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
    if (executable) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace);
    }
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace orvandb::testing
