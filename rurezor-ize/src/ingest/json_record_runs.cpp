/*
 * Reads records in runs on a background thread while the caller works through the run before.
 * `read` fills `ready_` and `next_run` empties it, both under `mutex_` and signalling through
 * `changed_`; a fault, an exception or the end travels with the last run and finishes the thread.
 * `read_records_ahead` turns the runs back into single records and checks their number against the
 * count in the scan.
 */
#include "ingest/json_record_runs.hpp"

#include <algorithm>

#include "ingest/json_records.hpp"
#include "ingest/parse_workers.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;
using schema::Json;

// Runs read and not yet taken, at most.
constexpr std::size_t kRunsAhead = 1;

// Records the load is done with, freed in parts on the shared workers: a
// record's tree is many small blocks, and freeing them is a good part of a
// pass's work.
void let_go(std::vector<Json>& records) {
  constexpr std::size_t kAPart = 256;
  // Rounded up: 600 records make 3 parts, the last holding records 512 to 599.
  const std::size_t parts = (records.size() + kAPart - 1) / kAPart;
  ParseWorkers::shared().run(parts, [&](std::size_t p) {
    const std::size_t last = std::min(records.size(), (p + 1) * kAPart);
    for (std::size_t i = p * kAPart; i < last; ++i) schema::release_json(records[i]);
  });
  records.clear();
}

McpError file_changed() {
  return McpError::make(ErrorCode::InternalError, "The file changed while it was being loaded");
}

}  // namespace

JsonRecordRuns::~JsonRecordRuns() {
  {
    // Set under the lock so that a reader about to wait cannot miss it; a run already being read
    // is finished before the join returns.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::expected<std::vector<Json>*, McpError> JsonRecordRuns::next_run() {
  if (!thread_.joinable()) thread_ = std::thread([this] { read(); });
  for (;;) {
    // Records come before the outcome stored with them, so those read ahead of a fault are still
    // given out.
    if (!taken_) {
      taken_ = true;
      if (!current_.records.empty()) return &current_.records;
    }
    if (current_.thrown) std::rethrow_exception(current_.thrown);
    if (current_.fault) return std::unexpected(*current_.fault);
    if (current_.ended) return nullptr;
    // From here on, the records handed out by the previous call are gone.
    let_go(current_.records);
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !ready_.empty(); });
    current_ = std::move(ready_.front());
    ready_.pop_front();
    taken_ = false;
    changed_.notify_all();
  }
}

void JsonRecordRuns::read() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || ready_.size() < kRunsAhead; });
      if (stop_) return;
    }
    Run run;
    try {
      do {
        auto record = reader_.next();
        if (!record) {
          run.fault = std::move(record).error();
          break;
        }
        if (!*record) {
          run.ended = true;
          break;
        }
        run.records.push_back(std::move(**record));
      } while (reader_.has_read_ahead());
    } catch (...) {
      // Out of memory: told on the caller's thread, as a read there would.
      run.thrown = std::current_exception();
    }
    // Worked out before `run` is moved into the queue.
    const bool last = run.fault || run.ended || run.thrown;
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(run));
    }
    changed_.notify_all();
    if (last) return;
  }
}

engine::NextRecord read_records_ahead(std::shared_ptr<JsonScan> scan) {
  struct Pass {
    explicit Pass(std::shared_ptr<JsonScan> s) : scan(std::move(s)), runs(scan->reader) {}
    // Declared before `runs`, so it is destroyed only after the thread using its reader has been
    // joined.
    std::shared_ptr<JsonScan> scan;
    JsonRecordRuns runs;
    std::vector<Json>* run = nullptr;
    std::size_t at = 0;
    std::uint64_t given = 0;
  };
  auto pass = std::make_shared<Pass>(std::move(scan));
  return [pass]() -> Expected<const Json*> {
    while (pass->run == nullptr || pass->at >= pass->run->size()) {
      auto run = pass->runs.next_run();
      if (!run) return std::unexpected(std::move(run).error());
      if (*run == nullptr) {
        if (pass->given != pass->scan->records) return std::unexpected(file_changed());
        pass->run = nullptr;
        return nullptr;
      }
      pass->run = *run;
      pass->at = 0;
    }
    // A record beyond the count is refused at once; a shortage shows when the runs end.
    if (++pass->given > pass->scan->records) return std::unexpected(file_changed());
    return &(*pass->run)[pass->at++];
  };
}

}  // namespace rurezor::ingest
