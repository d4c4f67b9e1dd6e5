/*
 * Ties each engine handle to a C++ object that destroys it exactly once. The prepared statement
 * and chunk owners hold a pointer, null when empty, and can be moved but not copied. The result
 * owner holds the result struct itself, so a flag tells whether there is anything to destroy, and
 * it stays where it was made.
 */
#pragma once
// RAII owners of engine handles used by a session.

#include <duckdb.h>

#include <utility>

namespace orvand::engine {

class PreparedOwner {
 public:
  PreparedOwner() = default;
  explicit PreparedOwner(duckdb_prepared_statement p) noexcept : p_(p) {}
  PreparedOwner(PreparedOwner&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  // Taking `o` by value makes the swap enough: the old handle leaves in `o` and is destroyed with
  // it.
  PreparedOwner& operator=(PreparedOwner o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PreparedOwner() {
    if (p_) duckdb_destroy_prepare(&p_);
  }
  [[nodiscard]] duckdb_prepared_statement get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  duckdb_prepared_statement p_ = nullptr;
};

class ResultOwner {
 public:
  ResultOwner() = default;
  ResultOwner(const ResultOwner&) = delete;
  ResultOwner& operator=(const ResultOwner&) = delete;
  ~ResultOwner() { reset(); }
  duckdb_result* out() noexcept {
    reset();
    // Set before the engine fills the struct, because a failed call also leaves a result that
    // holds the error text and must be destroyed.
    live_ = true;
    return &r_;
  }
  duckdb_result* get() noexcept { return live_ ? &r_ : nullptr; }
  void reset() noexcept {
    if (live_) duckdb_destroy_result(&r_);
    live_ = false;
  }

 private:
  duckdb_result r_{};
  bool live_ = false;
};

class ChunkOwner {
 public:
  ChunkOwner() = default;
  explicit ChunkOwner(duckdb_data_chunk c) noexcept : c_(c) {}
  ChunkOwner(ChunkOwner&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  ChunkOwner& operator=(ChunkOwner o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~ChunkOwner() {
    if (c_) duckdb_destroy_data_chunk(&c_);
  }
  [[nodiscard]] duckdb_data_chunk get() const noexcept { return c_; }

 private:
  duckdb_data_chunk c_ = nullptr;
};

}  // namespace orvand::engine
