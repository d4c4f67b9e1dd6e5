// The records of a JSON input read on a thread of their own, a run (what
// the reader read ahead, about 512 KiB of text) at a time, while the run
// before is turned into batches and sent (the first pass counts its records
// where they are parsed instead): the reading and parsing of the records
// overlap the load's own thread. At most one run waits; a run the load is
// done with is freed on the shared workers by the load's thread as it takes
// the next one, while the reading thread reads on (freeing a run's trees
// takes about as long as reading them).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "errors/mcp_error.hpp"
#include "ingest/json_record_feed.hpp"
#include "schema/json_text.hpp"

namespace rurezor::ingest {

class JsonRecordReader;
struct JsonScan;

class JsonRecordRuns {
 public:
  /// Reads `reader` from where it is; nothing else may read it until this
  /// object is gone. Reading starts with the first call.
  explicit JsonRecordRuns(JsonRecordReader& reader) : reader_(reader) {}
  JsonRecordRuns(const JsonRecordRuns&) = delete;
  JsonRecordRuns& operator=(const JsonRecordRuns&) = delete;
  /// Stops the thread after the record it is reading.
  ~JsonRecordRuns();

  /// The next run's records, in order (the caller may take them; they are
  /// valid until the next call), null once the input has ended, or the
  /// reader's fault once the records before it were given.
  [[nodiscard]] std::expected<std::vector<schema::Json>*, errors::McpError> next_run();

 private:
  struct Run {
    std::vector<schema::Json> records;
    std::optional<errors::McpError> fault;
    std::exception_ptr thrown;
    bool ended = false;
  };

  void read();

  JsonRecordReader& reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Run> ready_;  // under `mutex_`
  bool stop_ = false;      // under `mutex_`
  std::thread thread_;
  // The caller's side.
  Run current_;
  bool taken_ = true;  // `current_`'s records were given
};

/// The records of one pass over `scan`, whose reader must be at its first
/// record, one at a time. The input must hold as many records as the scan
/// counted ("The file changed while it was being loaded" otherwise).
[[nodiscard]] engine::NextRecord read_records_ahead(std::shared_ptr<JsonScan> scan);

}  // namespace rurezor::ingest
