#include "ingest/json_record_runs.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ingest/json_records.hpp"
#include "ingest/parse_workers.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;

// Runs read and not yet taken, at most.
constexpr std::size_t kRunsAhead = 2;

// Records the load is done with, freed in parts on the shared workers: a
// record's tree is many small blocks, and freeing them is a good part of a
// pass's work.
void let_go(std::vector<Json>& records) {
  constexpr std::size_t kAPart = 256;
  const std::size_t parts = (records.size() + kAPart - 1) / kAPart;
  ParseWorkers::shared().run(parts, [&](std::size_t p) {
    const std::size_t last = std::min(records.size(), (p + 1) * kAPart);
    for (std::size_t i = p * kAPart; i < last; ++i) records[i] = Json();
  });
  records.clear();
}

McpError file_changed() {
  return McpError::make(ErrorCode::InternalError, "The file changed while it was being loaded");
}

class RecordRuns {
 public:
  explicit RecordRuns(std::shared_ptr<JsonScan> scan) : scan_(std::move(scan)) {}
  RecordRuns(const RecordRuns&) = delete;
  RecordRuns& operator=(const RecordRuns&) = delete;
  ~RecordRuns() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Expected<const Json*> next() {
    if (!thread_.joinable() && !started_) {
      started_ = true;
      thread_ = std::thread([this] { read(); });
    }
    while (at_ >= current_.records.size()) {
      if (current_.thrown) std::rethrow_exception(current_.thrown);
      if (current_.fault) return std::unexpected(*current_.fault);
      if (current_.ended) {
        if (given_ != scan_->records) return std::unexpected(file_changed());
        return nullptr;
      }
      std::unique_lock lock(mutex_);
      spent_.push_back(std::move(current_.records));
      changed_.notify_all();
      changed_.wait(lock, [this] { return !ready_.empty(); });
      current_ = std::move(ready_.front());
      ready_.pop_front();
      changed_.notify_all();
      at_ = 0;
    }
    if (++given_ > scan_->records) return std::unexpected(file_changed());
    return &current_.records[at_++];
  }

 private:
  struct Run {
    std::vector<Json> records;
    std::optional<McpError> fault;
    std::exception_ptr thrown;
    bool ended = false;
  };

  void read() {
    JsonRecordReader& reader = scan_->reader;
    for (;;) {
      std::vector<std::vector<Json>> spent;
      bool full = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock,
                      [this] { return stop_ || ready_.size() < kRunsAhead || !spent_.empty(); });
        if (stop_) return;
        spent.swap(spent_);
        full = ready_.size() >= kRunsAhead;
      }
      for (auto& records : spent) let_go(records);
      if (full) continue;
      Run run;
      try {
        do {
          auto record = reader.next();
          if (!record) {
            run.fault = std::move(record).error();
            break;
          }
          if (!*record) {
            run.ended = true;
            break;
          }
          run.records.push_back(std::move(**record));
        } while (reader.has_read_ahead());
      } catch (...) {
        // Out of memory: told on the load's thread, as a read there would.
        run.thrown = std::current_exception();
      }
      const bool last = run.fault || run.ended || run.thrown;
      {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(run));
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  std::shared_ptr<JsonScan> scan_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Run> ready_;                 // under `mutex_`
  std::vector<std::vector<Json>> spent_;  // under `mutex_`
  bool stop_ = false;                     // under `mutex_`
  bool started_ = false;
  std::thread thread_;
  // The load's side.
  Run current_;
  std::size_t at_ = 0;
  std::uint64_t given_ = 0;
};

}  // namespace

engine::NextRecord read_records_ahead(std::shared_ptr<JsonScan> scan) {
  auto runs = std::make_shared<RecordRuns>(std::move(scan));
  return [runs]() -> Expected<const Json*> { return runs->next(); };
}

}  // namespace rurezor::ingest
