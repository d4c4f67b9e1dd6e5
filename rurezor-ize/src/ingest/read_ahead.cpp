/*
 * Moves the making of batches onto a second thread and hands them to the caller in order through a
 * small bounded queue. The thread and the caller share one locked shelf: the thread adds a batch
 * when there is room, the caller takes the oldest or waits for one. The end of the data and a
 * failure travel the same queue as ordinary items, and either one finishes both sides.
 */
#include "ingest/read_ahead.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace rurezor::ingest {
namespace {

namespace pa = platform::arrow;
using Item = Expected<std::optional<pa::RecordBatch>>;

// What the reading thread and the caller share.
struct Shelf {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> ready;
  bool stop = false;
};

// Owns the reading thread: the last copy of the source stops and joins it.
class Reader {
 public:
  Reader(NextBatch next, std::size_t depth, ReadStart start)
      : next_(std::move(next)), depth_(depth) {
    if (start == ReadStart::Now) this->start();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    {
      std::lock_guard lock(shelf_->mutex);
      shelf_->stop = true;
      shelf_->changed.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  Item take() {
    if (done_) return std::optional<pa::RecordBatch>();
    if (!thread_.joinable()) start();
    std::unique_lock lock(shelf_->mutex);
    // Waiting cannot hang after the last batch: the thread shelves the end or the failure too, and
    // done_ answers later calls without waiting.
    shelf_->changed.wait(lock, [&] { return !shelf_->ready.empty(); });
    Item item = std::move(shelf_->ready.front());
    shelf_->ready.pop_front();
    shelf_->changed.notify_all();
    // After the end or a failure the thread has stopped asking.
    if (!item || !*item) done_ = true;
    return item;
  }

 private:
  void start() {
    thread_ = std::thread([shelf = shelf_, next = std::move(next_), depth = depth_] {
      while (true) {
        Item item = next();
        const bool last = !item || !*item;
        std::unique_lock lock(shelf->mutex);
        // The batch is made before room is awaited, so with depth 2 a third finished batch can be
        // waiting here.
        shelf->changed.wait(lock, [&] { return shelf->stop || shelf->ready.size() < depth; });
        if (shelf->stop) return;
        shelf->ready.push_back(std::move(item));
        shelf->changed.notify_all();
        if (last) return;
      }
    });
  }

  NextBatch next_;
  std::size_t depth_;
  std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
  std::thread thread_;
  bool done_ = false;
};

}  // namespace

NextBatch read_ahead(NextBatch next, std::size_t depth, ReadStart start) {
  // A depth of 0 is raised to 1, since no shelf size is below 0 and both sides would wait forever.
  auto reader = std::make_shared<Reader>(std::move(next), depth < 1 ? 1 : depth, start);
  return [reader] { return reader->take(); };
}

}  // namespace rurezor::ingest
