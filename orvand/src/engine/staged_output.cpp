#include "engine/staged_output.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace orvand::engine {

namespace fs = std::filesystem;

std::shared_ptr<StagedOutput> StagedOutput::beside(const std::string& destination) {
  std::error_code ec;
  const fs::path dest = fs::absolute(fs::path(destination), ec);
  if (ec || !dest.has_filename()) return nullptr;
  const std::string name = dest.filename().string();
  std::string pattern = (dest.parent_path() / ("." + name + ".partial-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
  std::string staged = (fs::path(pattern) / name).string();
  return std::shared_ptr<StagedOutput>(
      new StagedOutput(std::move(pattern), std::move(staged), dest.string()));
}

StagedOutput::~StagedOutput() {
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

int StagedOutput::place() {
  struct stat st {};
  if (::lstat(staged_.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (std::rename(staged_.c_str(), destination_.c_str()) != 0) return errno;
  return 0;
}

}  // namespace orvand::engine
