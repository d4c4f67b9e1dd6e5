/*
 * Wraps a source of record batches in one that hands out larger ones. Each call first empties the
 * queue of parts left by a failed join, then gathers batches up to a row or byte limit and joins
 * them. A batch that would pass the row limit is held over to start the next group, which keeps
 * the order.
 */
#include "ingest/joined_batches.hpp"

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "platform/arrow/batch_join.hpp"

namespace rurezor::ingest {
namespace {

namespace pa = platform::arrow;

std::size_t batch_bytes(const pa::RecordBatch& batch) {
  std::size_t n = 0;
  for (const auto& column : batch.columns) n += column ? pa::buffer_bytes(*column) : 0;
  return n;
}

struct Joiner {
  std::shared_ptr<const pa::Schema> schema;
  NextBatch next;
  std::optional<pa::RecordBatch> ahead;  // read, and beyond the batch being made
  std::deque<pa::RecordBatch> ready;     // parts handed out one by one
  bool ended = false;

  Expected<std::optional<pa::RecordBatch>> operator()() {
    if (!ready.empty()) return take_ready();
    std::vector<pa::RecordBatch> parts;
    std::int64_t rows = 0;
    std::size_t bytes = 0;
    // Bytes are tested before a batch is added, so the last one may pass the limit: 60 MiB held
    // and 10 MiB read go out as 70 MiB.
    while (rows < kJoinedRows && bytes < kJoinedBytes) {
      std::optional<pa::RecordBatch> batch = std::exchange(ahead, std::nullopt);
      if (!batch && !ended) {
        auto read = next();
        if (!read) return std::unexpected(std::move(read).error());
        if (*read) {
          batch = std::move(**read);
        } else {
          ended = true;
        }
      }
      if (!batch) break;
      // With 120,000 rows held, a batch of 5,000 would make 125,000 and waits; the first of a
      // group is taken whatever its size.
      if (!parts.empty() && rows + batch->length > kJoinedRows) {
        ahead = std::move(batch);
        break;
      }
      rows += batch->length;
      bytes += batch_bytes(*batch);
      parts.push_back(std::move(*batch));
    }
    if (parts.empty()) return std::optional<pa::RecordBatch>();
    if (parts.size() == 1) return std::optional<pa::RecordBatch>(std::move(parts.front()));
    if (auto joined = pa::join_batches(schema, parts)) return joined;
    // Too many bytes for 32-bit offsets: the parts go as they came.
    for (auto& part : parts) ready.push_back(std::move(part));
    return take_ready();
  }

  std::optional<pa::RecordBatch> take_ready() {
    pa::RecordBatch out = std::move(ready.front());
    ready.pop_front();
    return out;
  }
};

}  // namespace

NextBatch joined_batches(std::shared_ptr<const pa::Schema> schema, NextBatch next) {
  if (!schema || !pa::joinable(*schema)) return next;
  // Copies of the returned callable share this state and advance one stream.
  auto joiner = std::make_shared<Joiner>(Joiner{std::move(schema), std::move(next), {}, {}, false});
  return [joiner] { return (*joiner)(); };
}

}  // namespace rurezor::ingest
