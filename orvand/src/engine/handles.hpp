#pragma once
// RAII owners of engine handles: every handle the server takes from the
// engine is freed by one of these, once, on every road out.

#include <duckdb.h>

#include <type_traits>
#include <utility>

namespace orvand::engine {

// Owns one pointer-like engine handle and frees it with Destroy, which takes
// the handle's address as the engine's destroy functions do. Move-only.
template <class H, auto Destroy>
class Owned {
  static_assert(std::is_invocable_v<decltype(Destroy), H*>);

 public:
  Owned() = default;
  explicit Owned(H h) noexcept : h_(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Owned() { reset(); }

  [[nodiscard]] H get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }
  // Hands the handle to a caller that frees it, or to the engine.
  [[nodiscard]] H release() noexcept { return std::exchange(h_, nullptr); }
  // For an engine call that fills the handle in: frees any held one first.
  [[nodiscard]] H* out() noexcept {
    reset();
    return &h_;
  }
  void reset() noexcept {
    if (h_) Destroy(&h_);
    h_ = nullptr;
  }

 private:
  H h_ = nullptr;
};

namespace detail {
// The engine frees a task state by value; this gives it the common shape.
inline void destroy_task_state(duckdb_task_state* state) {
  duckdb_destroy_task_state(*state);
}
inline void destroy_appender(duckdb_appender* appender) {
  (void)duckdb_appender_destroy(appender);
}
}  // namespace detail

using DatabaseOwner = Owned<duckdb_database, duckdb_close>;
using ConnectionOwner = Owned<duckdb_connection, duckdb_disconnect>;
using ConfigOwner = Owned<duckdb_config, duckdb_destroy_config>;
using ClientContextOwner = Owned<duckdb_client_context, duckdb_destroy_client_context>;
using PreparedOwner = Owned<duckdb_prepared_statement, duckdb_destroy_prepare>;
using ExtractedOwner = Owned<duckdb_extracted_statements, duckdb_destroy_extracted>;
using PendingOwner = Owned<duckdb_pending_result, duckdb_destroy_pending>;
using ChunkOwner = Owned<duckdb_data_chunk, duckdb_destroy_data_chunk>;
using VectorOwner = Owned<duckdb_vector, duckdb_destroy_vector>;
using LogicalTypeOwner = Owned<duckdb_logical_type, duckdb_destroy_logical_type>;
using ValueOwner = Owned<duckdb_value, duckdb_destroy_value>;
using ErrorDataOwner = Owned<duckdb_error_data, duckdb_destroy_error_data>;
using ExpressionOwner = Owned<duckdb_expression, duckdb_destroy_expression>;
using TableFunctionOwner = Owned<duckdb_table_function, duckdb_destroy_table_function>;
using ScalarFunctionOwner = Owned<duckdb_scalar_function, duckdb_destroy_scalar_function>;
using ScalarFunctionSetOwner =
    Owned<duckdb_scalar_function_set, duckdb_destroy_scalar_function_set>;
using ArrowOptionsOwner = Owned<duckdb_arrow_options, duckdb_destroy_arrow_options>;
using ArrowSchemaOwner =
    Owned<duckdb_arrow_converted_schema, duckdb_destroy_arrow_converted_schema>;
using AppenderOwner = Owned<duckdb_appender, detail::destroy_appender>;
using TaskStateOwner = Owned<duckdb_task_state, detail::destroy_task_state>;

// A query result is a struct the engine fills in, not a pointer: it is owned
// once an engine call has been handed out() to fill it, even on failure.
class ResultOwner {
 public:
  ResultOwner() = default;
  ResultOwner(const ResultOwner&) = delete;
  ResultOwner& operator=(const ResultOwner&) = delete;
  ResultOwner(ResultOwner&& o) noexcept : r_(o.r_), live_(std::exchange(o.live_, false)) {}
  ResultOwner& operator=(ResultOwner&& o) noexcept {
    if (this != &o) {
      reset();
      r_ = o.r_;
      live_ = std::exchange(o.live_, false);
    }
    return *this;
  }
  ~ResultOwner() { reset(); }
  [[nodiscard]] duckdb_result* out() noexcept {
    reset();
    live_ = true;
    return &r_;
  }
  [[nodiscard]] duckdb_result* get() noexcept { return live_ ? &r_ : nullptr; }
  void reset() noexcept {
    if (live_) duckdb_destroy_result(&r_);
    live_ = false;
  }

 private:
  duckdb_result r_{};
  bool live_ = false;
};

}  // namespace orvand::engine
