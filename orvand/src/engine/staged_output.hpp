#pragma once
// A file (or folder of files) the engine writes for a statement goes to a
// private folder beside its destination first and takes the destination's
// name only once the statement has succeeded: a failure leaves the old file
// as it was and nothing partial under its name.
//
// The destination's folder is opened once, when the statement is judged,
// and every later step goes through descriptors: the private folder is made
// in the opened folder (0700, never through a link), the engine is given a
// name that leads to the private folder's descriptor (/proc/self/fd/<n>/…),
// and the result is renamed between the two descriptors. A link in the path
// that is turned between the judgement and the write cannot move any of it
// to another folder.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/unique_fd.hpp"

namespace orvand::engine {

/// Why the result was not put in place: a refusal (`sqlstate` set) or the
/// operating system's error number.
struct PlaceFailure {
  std::string sqlstate;  // empty: `err` says what failed
  std::string message;
  int err = 0;
};

/// Judges the destination's entry `name` in the opened folder `folder` just
/// before the rename; a failure keeps the destination as it is.
using PlaceJudge = std::function<std::optional<PlaceFailure>(int folder, const std::string& name)>;

class StagedOutput {
 public:
  /// Opens the folder of `destination` and makes a fresh private folder in
  /// it. The errno of the failure when either cannot be done (a missing or
  /// unwritable folder, a destination with no file name).
  struct Made {
    std::shared_ptr<StagedOutput> staged;
    int err = 0;
  };
  static Made beside(const std::string& destination, PlaceJudge judge = {});
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;
  /// Removes the private folder with whatever is still in it.
  ~StagedOutput();

  /// Where the statement writes instead of the destination: the
  /// destination's own name in the private folder (a writer that goes by the
  /// extension sees the same one), reached through its descriptor.
  [[nodiscard]] const std::string& path() const noexcept { return staged_; }
  [[nodiscard]] const std::string& destination() const noexcept { return destination_; }
  /// A folder the statement wrote may take the place of a folder that holds
  /// files (the old one goes with the private folder); otherwise only of a
  /// missing or empty one.
  void replace_folder(bool on) noexcept { replace_folder_ = on; }

  /// Renames what the statement wrote to the destination: a file over
  /// whatever entry is there (a link is replaced, never followed), a folder
  /// as said above. Nothing written (a statement that makes no file) is no
  /// failure.
  [[nodiscard]] std::optional<PlaceFailure> place();

 private:
  StagedOutput() = default;
  platform::UniqueFd folder_;  // the destination's folder
  platform::UniqueFd stage_;   // the private folder inside it
  std::string stage_name_;     // the private folder's name in `folder_`
  std::string name_;           // the destination's name in `folder_`
  std::string staged_;
  std::string destination_;
  PlaceJudge judge_;
  bool replace_folder_ = false;
};

}  // namespace orvand::engine
