#pragma once
// A file the engine writes for a statement goes to a private folder beside
// its destination first and takes the destination's name only once the
// statement has succeeded: a failure leaves the old file as it was and
// nothing partial under its name.

#include <memory>
#include <string>

namespace orvand::engine {

class StagedOutput {
 public:
  /// A fresh private folder (0700) beside `destination`; none when it cannot
  /// be made (a missing or unwritable folder), and then the statement meets
  /// the same trouble with the destination itself.
  static std::shared_ptr<StagedOutput> beside(const std::string& destination);
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  /// Removes the private folder with whatever is still in it.
  ~StagedOutput();

  /// Where the statement writes instead of the destination.
  [[nodiscard]] const std::string& path() const noexcept { return staged_; }
  [[nodiscard]] const std::string& destination() const noexcept { return destination_; }
  /// Renames what the statement wrote to the destination; 0, or the errno
  /// of the failure. Nothing written (a statement that makes no file) is no
  /// failure.
  [[nodiscard]] int place();

 private:
  StagedOutput(std::string folder, std::string staged, std::string destination)
      : folder_(std::move(folder)),
        staged_(std::move(staged)),
        destination_(std::move(destination)) {}
  std::string folder_;
  std::string staged_;
  std::string destination_;
};

}  // namespace orvand::engine
