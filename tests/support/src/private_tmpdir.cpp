// Linked into a test binary, this gives the whole run a temporary folder of
// its own: made (mkdtemp, mode 0700) before any test starts, named in TMPDIR
// so that what the tests and the programs they start make in "the temporary
// folder" lands in it (a session's log folder, private engine servers' logs),
// and removed with everything in it when the binary ends. Without it such
// folders stayed in the shared /tmp after every run.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateTmpdir {
 public:
  PrivateTmpdir() : owner_(::getpid()) {
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / "rz-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("private temporary folder");
      return;  // the run goes on with the shared one
    }
    path_ = pattern;
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    // A child forked by a test ends through here too: only the process that
    // made the folder removes it.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateTmpdir(const PrivateTmpdir&) = delete;
  PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;

 private:
  pid_t owner_;
  std::filesystem::path path_;
};

const PrivateTmpdir run_tmpdir;

}  // namespace
