#pragma once
// The session class shared by the files that carry out its parts: start-up
// and authentication, the extended protocol, statement execution, COPY FROM
// STDIN and the transaction block. Private to the session's files.

#include <duckdb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encode/column_plan.hpp"
#include "encode/row_encoder.hpp"
#include "engine/chunk_source.hpp"
#include "engine/handles.hpp"
#include "engine/outcome.hpp"
#include "orvandb/core/protocol/codes.hpp"
#include "server/arrow_copy_in.hpp"
#include "server/server.hpp"
#include "server/session/plan_cache.hpp"
#include "server/session/result_columns.hpp"
#include "server/statement_router.hpp"
#include "sql/transaction_control.hpp"
#include "wire/frontend.hpp"
#include "wire/out_buffer.hpp"
#include "wire/pipelined_writer.hpp"
#include "wire/socket_stream.hpp"

namespace orvand::server::session {

namespace proto = orvandb::core::protocol;
namespace state = proto::sqlstate;
using engine::StatementClass;
using sql::Control;

inline constexpr std::size_t kFlushThreshold = 256 * 1024;
inline constexpr std::size_t kMaxResultColumns = 32767;
/// How long a statement waits for another that may not run with it.
inline constexpr std::chrono::seconds kSerialWait{30};
inline constexpr std::string_view kAdminShutdownText =
    "terminating connection due to administrator command";
inline constexpr std::string_view kCanceledText = "canceling statement due to user request";
/// A statement cut short because it kept the other writers of one table
/// catalog waiting (engine/writer_turns).
inline constexpr std::string_view kTurnCutText =
    "canceling statement: it held the write turn of the table catalog for 5 s while other "
    "statements waited to write it";
inline constexpr std::string_view kTimedOutText = "canceling statement due to statement timeout";
/// A prepared statement whose table changed its columns before it ran, once
/// its columns were described to the client.
inline constexpr std::string_view kReplannedText = proto::message::kPlanChanged;
/// How often a simple query whose table keeps changing is prepared again.
inline constexpr int kMostReplans = 3;
inline constexpr std::string_view kInFailedTransactionText =
    "current transaction is aborted, commands ignored until end of transaction block";

enum class Tx : std::uint8_t { Idle, Block, Failed };

/// A prepared statement: what Parse made of the client's text.
struct Prepared {
  enum class Kind : std::uint8_t { Empty, Engine, Shim, Control, Reply } kind = Kind::Empty;
  std::string text;
  Control control = Control::None;
  std::string reply_tag;
  std::optional<engine::Run> run;
  // Shared with the session's kept plans when it came from there.
  std::shared_ptr<engine::PreparedOwner> stmt;
  // The kept plan it was taken from: its columns are checked when it runs.
  std::shared_ptr<const KeptPlan> kept_plan;
  std::vector<encode::ColumnPlan> plans;
  // The result's columns as prepared: a result planned anew must match them.
  std::vector<encode::ColumnPlan> columns;
  bool count_result = false;
  // A read-only session runs it without the pin: it reaches no catalog.
  bool writes_nothing = false;
  idx_t nparams = 0;
  // Per parameter: the engine's type and the type OID a client is told.
  std::vector<duckdb_type> param_types;
  std::vector<std::uint32_t> param_oids;
};

/// A running engine result and the place reached in its current chunk.
struct Stream {
  engine::ResultOwner result;
  engine::ChunkSource source;  // stops before the result goes
  std::unique_ptr<encode::RowEncoder> encoder;
  engine::ChunkOwner chunk;
  idx_t offset = 0;
  idx_t size = 0;
  std::uint64_t rows = 0;
};

struct Portal {
  std::shared_ptr<Prepared> prepared;
  std::vector<std::int16_t> formats;
  std::vector<std::optional<std::string>> params;
  std::vector<std::int16_t> param_formats;  // one per parameter
  std::unique_ptr<Stream> stream;
  bool started = false;
  bool done = false;
  bool invalidated = false;
  std::string done_tag;
};

enum class Exec : std::uint8_t { Done, Suspended, Error, Gone };

/// Whether the shim's outcome leaves what plans depend on as it was: a
/// query, or a statement refused before the engine saw it.
bool only_reads(const engine::Outcome& outcome);

/// Logs a statement the client sent, its literals masked (debug level only).
void log_statement(std::int32_t session, std::string_view sql);

class Session {
 public:
  Session(Server& server, std::shared_ptr<SessionControl> control, wire::UniqueFd fd)
      : server_(server), ctl_(std::move(control)), io_(std::move(fd), &ctl_->stop) {}

  void run();

 private:
  // Output and errors (session.cpp).
  bool flush();
  /// Hands the buffered rows to the writer thread and goes on at once.
  bool flush_behind();
  void fatal(std::string_view sqlstate, std::string_view message);
  void admin_shutdown() { fatal(state::kAdminShutdown, kAdminShutdownText); }
  void send_error(std::string_view sqlstate, std::string_view message);
  void send_mapped(duckdb_error_type type, std::string_view text);
  void warn(std::string_view sqlstate, std::string_view message);
  char status() const;
  void ready();
  void extended_error(std::string_view sqlstate, std::string_view message);
  engine::TxnMode mode() const;

  // Start-up and authentication (startup.cpp).
  bool startup();
  bool startup_exchange();
  bool startup_read_failed(wire::IoStatus s);
  bool authenticate();
  bool read_auth_message(std::string& body);
  void auth_failed();
  bool open_engine_session();

  // The message loop (session.cpp).
  void loop();
  void refuse_message(char tag, const wire::WireError& e);

  // The extended protocol (extended_protocol.cpp).
  void on_message(const wire::Parse& p);
  void on_message(const wire::Bind& b);
  void on_message(const wire::Describe& d);
  void on_message(const wire::Execute& e);
  void on_message(const wire::Close& c);
  void on_message(const wire::Sync&) { on_sync(); }
  void on_message(const wire::Flush&) { flush(); }
  void on_sync();
  void describe_rows(const Prepared& p, const std::vector<std::int16_t>& formats);

  // Messages that have no place after start-up outside a copy.
  void on_message(const wire::Terminate&) {}
  void on_message(const wire::CopyData&) {}
  void on_message(const wire::CopyDone&) {}
  void on_message(const wire::CopyFail&) {}
  void on_message(const wire::PasswordData&) {
    fatal(state::kProtocolViolation, "unexpected password message");
  }

  // The simple query protocol (simple_query.cpp).
  void on_message(const wire::Query& q);
  bool simple_statement(const std::string& text);
  bool shim_statement(const std::string& text, bool send_rows);
  bool copy_in_statement(const engine::CopyIn& in);
  bool copy_to_arrow_statement(engine::Run& run);
  bool run_in_engine(engine::Run run, bool send_rows);

  // Preparing in the engine (engine_prepare.cpp).
  std::string prepare_engine(Prepared& p, engine::Run run,
                             std::span<const std::uint32_t> declared = {});
  // Kept plans (plan_cache.hpp): the one for `run`, if any, and whether a
  // freshly prepared `p` may be kept.
  bool take_kept_plan(Prepared& p, engine::Run& run, std::uint64_t generation);
  void keep_plan(const Prepared& p, std::uint64_t generation);
  /// A statement other than a query runs: no plan kept before it is used
  /// after it, in this session or another.
  void plans_may_change();

  // Parameters (parameters.cpp).
  bool resolve_parameters(engine::PreparedOwner& stmt, std::string& sql,
                          std::span<const std::uint32_t> declared);
  bool cast_declared(engine::PreparedOwner& stmt, std::string& sql,
                     const std::map<idx_t, std::string>& typed);
  void describe_parameters(Prepared& p, std::span<const std::uint32_t> declared);
  bool bind_parameters(const Prepared& p, const Portal& portal);

  // Running a prepared statement (execution.cpp).
  Exec execute(Prepared& p, Portal& portal, bool describe, std::int32_t max_rows, std::string& tag,
               bool quiet_conflict = false);
  // What one Execute sent: its rows, and the count a counted answer gave.
  struct Streamed {
    std::uint64_t rows = 0;
    std::uint64_t count = 0;
    bool have_count = false;
  };
  std::optional<Exec> start_execution(Prepared& p, Portal& portal, bool describe,
                                      bool quiet_conflict);
  std::optional<Exec> compute_kept_instead(Prepared& p, bool quiet_conflict);
  Exec stream_rows(Prepared& p, Stream& s, std::int32_t max_rows, bool quiet_conflict,
                   Streamed& sent);
  Exec fail_execution(duckdb_error_type type, const std::string& text, bool quiet_conflict);
  Exec wait_for_serial(std::unique_lock<std::timed_mutex>& serial);
  void send_copy_failure(const CopyFailure& f);
  /// Starts the running statement's time (and its statement_timeout).
  bool begin_running();
  /// Why the running statement was canceled: a request or its timeout.
  [[nodiscard]] std::string_view canceled_text() const;
  void end_running();

  // COPY … FROM STDIN (copy_from_stdin.cpp).
  bool copy_in_arrow(const engine::CopyIn& in);
  bool place_output(engine::StagedOutput& output);

  // The transaction block (transaction_block.cpp).
  bool run_control(Control control);

  // Read-only sessions (read_only_pin.cpp). Before a statement of a
  // read-only session runs, its transaction (one opened for it in
  // autocommit, rolled back after it) is pinned; false: an error was sent.
  bool pin_read_only();
  void unpin_read_only();
  /// The engine's refusal of a second written database, met in a pinned
  /// transaction, answered as 25006; false when `text` is another error.
  bool read_only_refusal(duckdb_error_type type, std::string_view text);
  /// 25006 for an engine statement that is no query (already sent).
  bool refuse_statement_type(duckdb_statement_type type, const engine::Run& run);
  /// One step of the pin, prepared once per session (parsing and planning
  /// it each time would cost more than the statement it guards).
  bool run_pin_step(engine::PreparedOwner& slot, const std::string& sql, std::string* error,
                    duckdb_error_type* type);

  // Portals and the one open stream (session.cpp).
  void close_open_stream();
  void close_portal(const std::string& name);
  void drop_portals();
  void cleanup();
  // Between engine tasks and chunks: the helpers join work that lasts.
  // A cancel that came before the engine began the statement (which clears
  // its own mark when it begins) is passed on here.
  void engine_work_went_on(bool found_task = false) {
    if (ctl_->cancel.load(std::memory_order_relaxed)) duckdb_interrupt(conn_.get());
    if (busy_) server_.engine().helpers().lasted(*busy_, found_task);
  }
  /// The session is about to wait for its client: its flight of messages is
  /// over, and a cancel request no longer applies.
  void waiting_for_client();

  Server& server_;
  std::shared_ptr<SessionControl> ctl_;
  wire::SocketStream io_;
  std::unique_ptr<wire::PipelinedWriter> writer_;  // made for the first large answer
  wire::OutBuffer out_{512 * 1024};
  // The flight of messages being worked on, for the helpers' watch
  // (session.cpp); `lasted` on it calls them in once it lasts.
  std::optional<engine::TaskHelpers::Busy> busy_;
  // Between the first message read of a flight and the next wait for the
  // client (SessionControl::busy).
  bool in_flight_ = false;
  engine::ConnectionOwner conn_;
  std::unique_ptr<SessionScope> scope_;
  // The pin's steps (read_only_pin.cpp); released before the connection.
  engine::PreparedOwner ro_begin_, ro_pin_, ro_rollback_;
  std::string user_;
  // Settings of the start-up message, applied once the session opens.
  std::vector<std::pair<std::string, std::string>> startup_settings_;
  std::int16_t default_format_ = proto::format::kText;
  Tx tx_ = Tx::Idle;
  bool gone_ = false;
  bool skip_to_sync_ = false;
  bool retry_conflict_ = false;
  /// Raised when this session's statement was interrupted for holding its
  /// write turn too long (engine/writer_turns).
  std::atomic<bool> turn_cut_{false};
  // The statement was planned anew with other columns before a row was sent.
  bool replanned_ = false;
  bool ro_internal_ = false;  // a transaction opened for the read-only pin
  bool ro_pinned_ = false;    // the open transaction carries the pin
  std::map<std::string, std::shared_ptr<Prepared>> statements_;
  PlanCache kept_plans_;
  // A statement of this flight of messages may have changed what plans
  // depend on: the generation moves on again once it is over.
  bool plans_changed_ = false;
  std::map<std::string, Portal> portals_;
  Portal* open_stream_ = nullptr;
};

}  // namespace orvand::server::session
