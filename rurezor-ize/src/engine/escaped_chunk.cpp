#include "engine/escaped_chunk.hpp"

#include <algorithm>
#include <barrier>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace rurezor::engine {

namespace {

// One run of rows and what writing it gave.
struct Run {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string text;
  EscapedRowsCount count;
  std::size_t offset = 0;  // where its text goes in the answer
  std::exception_ptr failed;
};

std::size_t thread_count(std::size_t rows) {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::min({kEscapedChunkThreads, cores, rows / kEscapedRowsPerThread});
}

}  // namespace

void append_escaped_chunk(EscapedRowWriter& writer, const orvandb::Chunk& chunk, std::size_t take,
                          std::string& out, EscapedRowsCount& count) {
  take = std::min(take, chunk.size());
  const std::size_t threads = thread_count(take);
  if (threads < 2) {
    for (std::size_t i = 0; i < take; ++i) {
      writer.append(chunk[i].cells(), chunk[i].column_count(), out, count);
    }
    return;
  }

  // Each run starts where the rows before it leave the count, so that its
  // first row has the separator it would have had written in sequence; the
  // compact sizes are summed afterwards.
  std::vector<Run> runs(threads);
  const std::size_t per_run = (take + threads - 1) / threads;
  for (std::size_t k = 0; k < threads; ++k) {
    runs[k].from = std::min(take, k * per_run);
    runs[k].to = std::min(take, runs[k].from + per_run);
    runs[k].count.written = count.written + runs[k].from;
    runs[k].count.compact_size = 0;
  }

  // Every run's text is written, then the answer is grown once to its whole
  // size, then every thread copies its run into place.
  std::exception_ptr grow_failed;
  auto grow = [&]() noexcept {
    std::size_t size = out.size();
    for (auto& run : runs) {
      if (run.failed) return;
      run.offset = size;
      size += run.text.size();
    }
    try {
      out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    } catch (...) {
      grow_failed = std::current_exception();
    }
  };
  std::barrier written(static_cast<std::ptrdiff_t>(threads), grow);
  auto write = [&](Run& run) noexcept {
    try {
      // Written into this thread's own text and count, not the run's: runs
      // lie side by side, and threads writing into one cache line would
      // slow each other down at every cell.
      EscapedRowWriter own = writer;  // its scratch cells are its own
      std::string text;
      EscapedRowsCount count = run.count;
      for (std::size_t i = run.from; i < run.to; ++i) {
        own.append(chunk[i].cells(), chunk[i].column_count(), text, count);
      }
      run.text = std::move(text);
      run.count = count;
    } catch (...) {
      run.failed = std::current_exception();
    }
  };
  const auto placed = [&] {
    return !grow_failed &&
           std::none_of(runs.begin(), runs.end(), [](const Run& r) { return r.failed != nullptr; });
  };
  auto copy = [&](Run& run) noexcept {
    if (placed() && !run.text.empty()) {
      std::memcpy(out.data() + run.offset, run.text.data(), run.text.size());
    }
    std::string().swap(run.text);
  };

  std::vector<Run*> mine{&runs[0]};  // the runs this thread writes
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    for (std::size_t k = 1; k < threads; ++k) {
      try {
        workers.emplace_back([&, k] {
          write(runs[k]);
          written.arrive_and_wait();
          copy(runs[k]);
        });
      } catch (...) {
        // No thread to be had: this one writes that run as well.
        mine.push_back(&runs[k]);
      }
    }
    for (Run* run : mine) write(*run);
    for (std::size_t extra = 1; extra < mine.size(); ++extra) written.arrive_and_drop();
    written.arrive_and_wait();
    for (Run* run : mine) copy(*run);
  }  // the workers are joined

  if (grow_failed) std::rethrow_exception(grow_failed);
  for (const auto& run : runs) {
    if (run.failed) std::rethrow_exception(run.failed);
  }
  for (const auto& run : runs) count.compact_size += run.count.compact_size;
  count.written += take;
}

}  // namespace rurezor::engine
