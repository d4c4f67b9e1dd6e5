/*
 * Runs one query over gRPC as a state machine and hands out its result parts in batches. execute
 * opens the ExecuteQuery stream and must come before next_batch, which then repeats State::step:
 * read that stream, poll the query's status if the transfer mode calls for it, then fetch the
 * remaining chunks one request at a time. The steps share State, where parts, schema and row count
 * gather in batch until it is handed out. QueryResultStream sits on top and flattens the batches
 * into single chunks, remembering the query id, schema and row count it meets.
 */
#include "orvandb/core/grpc/executor.hpp"

#include <fmt/format.h>

#include "core_log.hpp"
#include "orvandb/core/grpc/error_mapping.hpp"

namespace orvandb::core::grpc {

using detail::log;

std::string_view to_string(ExecutorState state) noexcept {
  switch (state) {
    case ExecutorState::ReadInitialResults:
      return "ReadInitialResults";
    case ExecutorState::RequestStatus:
      return "RequestStatus";
    case ExecutorState::ReadStatus:
      return "ReadStatus";
    case ExecutorState::RequestResults:
      return "RequestResults";
    case ExecutorState::ReadResults:
      return "ReadResults";
    case ExecutorState::Finished:
      return "Finished";
  }
  return "?";
}

// Parts leave in arrival order; nullopt means the batch is drained.
std::optional<ResultPart> ResultBatch::pop_part() {
  if (parts.empty()) return std::nullopt;
  ResultPart p = std::move(parts.front());
  parts.pop_front();
  return p;
}

// Accepts printable ASCII only, space (0x20) to tilde (0x7e), so control characters and UTF-8
// bytes are refused. An empty value passes.
bool is_valid_metadata_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Lowercases a name and checks it against what gRPC allows in a text metadata key: "X-Trace"
// becomes "x-trace", while a space or another character outside the set gives nullopt.
std::optional<std::string> metadata_key(std::string_view name) {
  if (name.empty() || name.ends_with("-bin")) return std::nullopt;
  std::string key;
  key.reserve(name.size());
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '-';
    if (!ok) return std::nullopt;
    key += c;
  }
  // Both tests need the lowercased key: "Trace-BIN" gets past the first suffix test and is caught
  // only here. gRPC reserves the "grpc-" prefix for itself and the "-bin" suffix for binary
  // values.
  if (key.starts_with("grpc-") || key.ends_with("-bin")) return std::nullopt;
  return key;
}

// A pair with an unusable name or value is dropped without an error, and an earlier pair of the
// same key then stays.
void insert_metadata(Metadata& metadata, std::string_view name, std::string_view value) {
  auto key = metadata_key(name);
  if (!key || !is_valid_metadata_value(value)) return;
  // Removing the old pair first keeps keys unique, so the last value inserted for a key wins.
  std::erase_if(metadata, [&](const auto& pair) { return pair.first == *key; });
  metadata.emplace_back(std::move(*key), std::string(value));
}

namespace {

std::string status_name(std::int32_t value) {
  if (auto name = completion_status_name(value)) return std::string(*name);
  return fmt::format("unknown value {}", value);
}

ClientError protocol_error(std::string_view text) {
  return ClientError::protocol(std::string(text));
}

}  // namespace

// Everything the steps share. Each request step fills one stream and each read step consumes it,
// so a read step that finds its stream null reports a protocol error.
struct QueryExecutor::State {
  std::shared_ptr<OrvanServiceClient> client;
  // Collects what the steps receive until hand_out takes it.
  ResultBatch batch;
  std::unique_ptr<ResponseStream<ExecuteQueryResponse>> execute_stream;
  std::unique_ptr<ResponseStream<QueryInfo>> info_stream;
  std::unique_ptr<ResponseStream<QueryResult>> result_stream;
  // The latest status; its chunk_count decides how many chunks are fetched.
  std::optional<QueryStatus> last_status;
  Metadata headers;
  // Set by the first status that arrives. The follow-up calls can't be made without it.
  std::optional<std::string> query_id;
  // Numbers the parts across the whole query. It lives outside batch, so handing a batch out
  // doesn't restart it.
  std::uint64_t next_sequence = 0;
  // The chunk to request next; the constructor picks the start by transfer mode.
  std::uint64_t next_chunk = 0;
  TransferMode transfer_mode = TransferMode::Adaptive;
  ExecutorState state = ExecutorState::ReadInitialResults;

  void queue(SharedBytes data) {
    batch.parts.push_back(ResultPart{std::move(data), next_sequence++});
  }

  // Follow-up calls carry the query id first, then the configured pairs.
  Metadata follow_up_metadata() const {
    Metadata m;
    // Because insert_metadata replaces equal keys, a configured header named x-orvandb-query-id
    // would override this value.
    if (query_id) insert_metadata(m, "x-orvandb-query-id", *query_id);
    for (const auto& [k, v] : headers) insert_metadata(m, k, v);
    return m;
  }

  void on_query_status(QueryStatus status) {
    log().debug("Received query status query_id={} completion_status={}", status.query_id,
                status_name(status.completion_status));
    // The id is copied twice before status is moved into last_status, which would leave it
    // unspecified.
    query_id = status.query_id;
    batch.query_id = status.query_id;
    last_status = std::move(status);
  }

  void on_result_message(QueryResult message) {
    if (auto* b = std::get_if<QueryResultPartBinary>(&message.result)) {
      log().debug("Received binary result chunk bytes={}", b->data.size());
      queue(std::move(b->data));
    } else if (auto* t = std::get_if<QueryResultPartString>(&message.result)) {
      log().debug("Received string result chunk len={}", t->data.size());
      queue(SharedBytes::from_string(std::move(t->data)));
    }
  }

  void on_execute_response(ExecuteQueryResponse response) {
    std::visit(
        [&](auto&& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            log().warn("Received empty ExecuteQueryResponse");
          } else if constexpr (std::is_same_v<T, QueryResultHeader>) {
            if (auto* schema = std::get_if<QueryResultSchema>(&r.header)) {
              log().debug("Received schema columns={}", schema->columns.size());
              // The schema waits in batch and leaves with the next parts handed out, even if it
              // came in an earlier response.
              batch.schema = std::move(schema->columns);
            } else if (auto* ok = std::get_if<QueryCommandOk>(&r.header)) {
              const auto* rows = std::get_if<std::uint64_t>(&ok->command_return);
              // A command that returns no count leaves rows_affected unset, which differs from a
              // count of 0.
              batch.rows_affected = rows ? std::optional<std::uint64_t>(*rows) : std::nullopt;
              log().debug("Command OK rows_affected={}",
                          rows ? fmt::to_string(*rows) : std::string("none"));
              // A command has no chunks to fetch, so the status and result states are passed over.
              state = ExecutorState::Finished;
            } else {
              log().warn("Received empty QueryResultHeader");
            }
          } else if constexpr (std::is_same_v<T, QueryResultPartBinary>) {
            log().debug("Received binary result part bytes={}", r.data.size());
            queue(std::move(r.data));
          } else if constexpr (std::is_same_v<T, QueryResultPartString>) {
            log().debug("Received string result part len={}", r.data.size());
            queue(SharedBytes::from_string(std::move(r.data)));
          } else if constexpr (std::is_same_v<T, QueryInfo>) {
            // A status inside this stream is what supplies the query id for the later calls.
            if (auto* status = std::get_if<QueryStatus>(&r.content)) {
              on_query_status(std::move(*status));
            } else if (auto* b = std::get_if<QueryResultPartBinary>(&r.content)) {
              log().debug("Received binary schema bytes={}", b->data.size());
              queue(std::move(b->data));
            } else if (auto* t = std::get_if<QueryResultPartString>(&r.content)) {
              log().debug("Received string schema len={}", t->data.size());
              queue(SharedBytes::from_string(std::move(t->data)));
            }
          } else {
            // The alternative left over is QueryResult, handled the same way as a message of the
            // result stream.
            on_result_message(std::move(r));
          }
        },
        std::move(response.result));
  }

  // One step of the state machine.
  ClientResult<void> step() {
    // A step makes at most one request or reads from one stream, then sets the state that the
    // following step acts on. A failed step returns its error and leaves retrying to the caller.
    switch (state) {
      case ExecutorState::ReadInitialResults:
        return read_initial_results();
      case ExecutorState::RequestStatus:
        return request_status();
      case ExecutorState::ReadStatus:
        return read_status();
      case ExecutorState::RequestResults:
        return request_results();
      case ExecutorState::ReadResults:
        return read_results();
      case ExecutorState::Finished:
        batch.complete = true;
        return {};
    }
    return {};
  }

  // Reads the ExecuteQuery stream: its responses, then where its end leads.
  ClientResult<void> read_initial_results() {
    if (!execute_stream)
      return std::unexpected(protocol_error("ExecuteQuery stream not initialized"));
    auto message = execute_stream->next();
    if (!message) return std::unexpected(error::from_status(std::move(message).error()));
    if (*message) {
      on_execute_response(std::move(**message));
      return {};
    }
    // In these two modes the stream carries the whole result, so its end is the query's end. Other
    // modes go on to ask for the status.
    if (transfer_mode == TransferMode::Sync || transfer_mode == TransferMode::Unspecified) {
      log().debug("ExecuteQuery stream closed; SYNC mode complete query_id={}",
                  query_id.value_or("none"));
      state = ExecutorState::Finished;
    } else {
      log().debug(
          "ExecuteQuery stream closed; fetching remaining chunks query_id={} mode={} "
          "next_chunk={}",
          query_id.value_or("none"), to_string(transfer_mode), next_chunk);
      state = ExecutorState::RequestStatus;
    }
    return {};
  }

  // Opens the QueryInfo stream of the query.
  ClientResult<void> request_status() {
    // No status came with the ExecuteQuery stream, so there is nothing to ask about.
    if (!query_id) return std::unexpected(protocol_error("No query ID for status request"));
    log().debug("Requesting query status query_id={}", *query_id);
    QueryInfoParam request;
    request.query_id = *query_id;
    request.streaming = true;
    auto stream = client->get_query_info(request, follow_up_metadata());
    if (!stream) return std::unexpected(error::from_status(std::move(stream).error()));
    info_stream = std::move(*stream);
    state = ExecutorState::ReadStatus;
    return {};
  }

  // Reads a status: results are asked for once the query produced them.
  ClientResult<void> read_status() {
    if (!info_stream) return std::unexpected(protocol_error("QueryInfo stream not initialized"));
    auto message = info_stream->next();
    if (!message) return std::unexpected(error::from_status(std::move(message).error()));
    // Set before the message is looked at, so an ended stream, a message without a status or an
    // unfinished query all lead to a new QueryInfo call. One message is read per call.
    state = ExecutorState::RequestStatus;
    if (*message) {
      if (auto* status = std::get_if<QueryStatus>(&(*message)->content)) {
        // Copied out because on_query_status takes the status over by move.
        const auto completion = status->completion_status;
        on_query_status(std::move(*status));
        if (completion == static_cast<std::int32_t>(CompletionStatus::ResultsProduced) ||
            completion == static_cast<std::int32_t>(CompletionStatus::Finished)) {
          log().debug("Query finished, requesting results");
          state = ExecutorState::RequestResults;
        }
      }
    }
    return {};
  }

  // Asks for the next chunk of results, unless every chunk was read.
  ClientResult<void> request_results() {
    // In Adaptive mode with chunk_count 1, next_chunk is already 1 and the query finishes without
    // a request. A chunk_count of 0 does not stop the request.
    if (last_status && last_status->chunk_count != 0 && next_chunk >= last_status->chunk_count) {
      log().debug("No more chunks to fetch total_chunks={} next_chunk={}", last_status->chunk_count,
                  next_chunk);
      state = ExecutorState::Finished;
      return {};
    }
    if (!query_id) return std::unexpected(protocol_error("No query ID for result request"));
    log().debug("Requesting result chunks query_id={} chunk_id={}", *query_id, next_chunk);
    QueryResultParam request;
    request.query_id = *query_id;
    request.output_format = static_cast<std::int32_t>(OutputFormat::ArrowIpc);
    // Assigning a 64-bit unsigned value selects the chunk alternative of the selector, not the row
    // range.
    request.selector = next_chunk;
    request.omit_schema = true;
    auto stream = client->get_query_result(request, follow_up_metadata());
    if (!stream) return std::unexpected(error::from_status(std::move(stream).error()));
    result_stream = std::move(*stream);
    state = ExecutorState::ReadResults;
    return {};
  }

  // Reads one chunk whole, then the next step by the chunks left.
  ClientResult<void> read_results() {
    if (!result_stream)
      return std::unexpected(protocol_error("QueryResult stream not initialized"));
    // A chunk is read whole before its parts are handed out.
    while (true) {
      auto message = result_stream->next();
      if (!message) return std::unexpected(error::from_status(std::move(message).error()));
      if (!*message) break;
      on_result_message(std::move(**message));
    }
    // Counted only after the stream ended cleanly, so a read error leaves next_chunk at the chunk
    // that failed.
    ++next_chunk;
    // Without a status the number of chunks is unknown, and the fetching ends after this one.
    if (!last_status) {
      state = ExecutorState::Finished;
    } else if (next_chunk < last_status->chunk_count) {
      log().debug("More chunks available next_chunk={} total_chunks={}", next_chunk,
                  last_status->chunk_count);
      state = ExecutorState::RequestResults;
    } else {
      log().debug("All chunks received total_chunks={}", last_status->chunk_count);
      state = ExecutorState::Finished;
    }
    return {};
  }

  // Leaves a fresh batch behind, so a schema or row count is not handed out twice.
  ResultBatch hand_out() { return std::exchange(batch, ResultBatch{}); }
};

QueryExecutor::QueryExecutor(std::shared_ptr<OrvanServiceClient> client, Metadata headers,
                             TransferMode mode)
    : s_(std::make_unique<State>()) {
  s_->client = std::move(client);
  s_->headers = std::move(headers);
  s_->transfer_mode = mode;
  // Adaptive starts at 1, so chunk 0 is not requested in that mode; the other modes fetch from 0.
  s_->next_chunk = mode == TransferMode::Adaptive ? 1 : 0;
}

// Defaulted here, where State is complete, as the unique_ptr to it needs for destruction. A
// moved-from executor holds no State, so it may only be destroyed or assigned to.
QueryExecutor::QueryExecutor(QueryExecutor&&) noexcept = default;
QueryExecutor& QueryExecutor::operator=(QueryExecutor&&) noexcept = default;
QueryExecutor::~QueryExecutor() = default;

ExecutorState QueryExecutor::state() const noexcept {
  return s_->state;
}
std::uint64_t QueryExecutor::next_chunk() const noexcept {
  return s_->next_chunk;
}

// Sets the stream and the state but not the query id, next_chunk or batch, so an executor is meant
// for one query.
ClientResult<void> QueryExecutor::execute(const QueryParam& query) {
  log().debug("Executing gRPC query query={:?} transfer_mode={}", query.query,
              to_string(s_->transfer_mode));
  Metadata metadata;
  for (const auto& [k, v] : s_->headers) insert_metadata(metadata, k, v);
  auto stream = s_->client->execute_query(query, metadata);
  if (!stream) return std::unexpected(error::from_status(std::move(stream).error()));
  s_->execute_stream = std::move(*stream);
  s_->state = ExecutorState::ReadInitialResults;
  return {};
}

ClientResult<std::optional<ResultBatch>> QueryExecutor::next_batch() {
  while (true) {
    log().trace("Query executor state state={}", to_string(s_->state));
    const bool was_finished = s_->state == ExecutorState::Finished;
    if (auto r = s_->step(); !r) return std::unexpected(std::move(r).error());
    if (was_finished) return std::optional<ResultBatch>(s_->hand_out());
    // Parts are handed out as soon as a step has queued some. Steps that queue nothing, such as
    // opening a stream, just let the loop go on while the query runs.
    if (!s_->batch.parts.empty()) return std::optional<ResultBatch>(s_->hand_out());
    if (s_->state == ExecutorState::Finished) return std::optional<ResultBatch>();
  }
}

// Returns buffered chunks first and asks the executor for a batch only when none are left. An
// empty optional marks the end, and further calls return it again.
ClientResult<std::optional<SharedBytes>> QueryResultStream::next_chunk() {
  while (true) {
    if (!chunks_.empty()) {
      SharedBytes front = std::move(chunks_.front());
      chunks_.pop_front();
      return std::optional<SharedBytes>(std::move(front));
    }
    // Tested after the buffer, so chunks that came with the completing batch are still returned.
    if (done_) return std::optional<SharedBytes>();
    auto batch = executor_.next_batch();
    if (!batch) return std::unexpected(std::move(batch).error());
    if (!*batch) {
      done_ = true;
      continue;
    }
    auto& b = **batch;
    // The first query id and the first schema are kept, while a later row count replaces an
    // earlier one.
    if (!query_id_) query_id_ = b.query_id;
    if (!schema_) schema_ = std::move(b.schema);
    if (b.rows_affected) rows_affected_ = b.rows_affected;
    for (auto& part : b.parts) chunks_.push_back(std::move(part.data));
    if (b.complete) done_ = true;
  }
}

}  // namespace orvandb::core::grpc
