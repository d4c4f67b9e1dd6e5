// The query executor over a scripted service: transfer modes, status polls,
// chunk requests, sequence numbers, metadata and its protocol errors.

#include <gtest/gtest.h>

#include <deque>

#include "orvandb/core/grpc/client.hpp"
#include "orvandb/core/grpc/executor.hpp"

namespace orvandb::core::grpc {
namespace {

// Runs the query executor and the client against a fake service that replays prepared answers. A
// `Script` is the content of one stream, items or errors in order; `ScriptedService` hands one out
// per call and records the call. `QueryRun` ties a service to an executor, and its `drain` pulls
// batches until the query ends. Tests load the scripts first, then start, read and compare both
// the data and the recorded calls. The last tests cover client configuration and the parsing of
// endpoint URLs.
template <class T>
using Script = std::deque<std::expected<T, CallStatus>>;

// Replays its script once. An exhausted script reads as a normal end of stream, however often it
// is asked; a failure has to be scripted as an item.
template <class T>
class ScriptedStream final : public ResponseStream<T> {
 public:
  explicit ScriptedStream(Script<T> script) : script_(std::move(script)) {}
  std::expected<std::optional<T>, CallStatus> next() override {
    if (script_.empty()) return std::optional<T>();
    auto item = std::move(script_.front());
    // Removed before it is inspected, so an error is delivered once too and does not repeat on the
    // next read.
    script_.pop_front();
    if (!item) return std::unexpected(item.error());
    return std::optional<T>(std::move(*item));
  }

 private:
  Script<T> script_;
};

struct Call {
  std::string method;
  std::string query_id;
  // Set only for result requests; `methods` uses that to decide whether to append a chunk number.
  std::optional<std::uint64_t> chunk;
  Metadata metadata;
};

// `execute` holds the single stream of the initial call, while `infos` and `results` hold one
// script per call. A call beyond the prepared scripts fails with code 5, so an unexpected extra
// poll or fetch shows up as an error instead of hanging the test.
class ScriptedService final : public OrvanServiceClient {
 public:
  Script<ExecuteQueryResponse> execute;
  std::deque<Script<QueryInfo>> infos;
  std::deque<Script<QueryResult>> results;
  std::vector<Call> calls;

  StreamResult<ExecuteQueryResponse> execute_query(const QueryParam&, const Metadata& m) override {
    calls.push_back({"ExecuteQuery", "", std::nullopt, m});
    return std::make_unique<ScriptedStream<ExecuteQueryResponse>>(std::move(execute));
  }
  StreamResult<QueryInfo> get_query_info(const QueryInfoParam& r, const Metadata& m) override {
    calls.push_back({"GetQueryInfo", r.query_id, std::nullopt, m});
    if (infos.empty()) return std::unexpected(CallStatus{5, "no more statuses", {}});
    auto s = std::move(infos.front());
    infos.pop_front();
    return std::make_unique<ScriptedStream<QueryInfo>>(std::move(s));
  }
  StreamResult<QueryResult> get_query_result(const QueryResultParam& r,
                                             const Metadata& m) override {
    // Dereferences the chunk id without a check, so this fake only serves requests that select by
    // chunk, not by range.
    calls.push_back({"GetQueryResult", r.query_id, *r.chunk_id(), m});
    if (results.empty()) return std::unexpected(CallStatus{5, "no more chunks", {}});
    auto s = std::move(results.front());
    results.pop_front();
    return std::make_unique<ScriptedStream<QueryResult>>(std::move(s));
  }

  [[nodiscard]] std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      out.push_back(c.chunk ? c.method + " " + std::to_string(*c.chunk) : c.method);
    }
    return out;
  }
};

ExecuteQueryResponse schema_header() {
  QueryResultSchema schema;
  schema.columns.push_back({"n", SqlTypeMessage{20, Empty{}}});
  return ExecuteQueryResponse{QueryResultHeader{schema}, false};
}
ExecuteQueryResponse binary(std::string bytes) {
  return ExecuteQueryResponse{QueryResultPartBinary{SharedBytes::from_string(std::move(bytes))},
                              false};
}
QueryStatus status(std::int32_t completion, std::uint64_t chunks, std::string id = "q1") {
  QueryStatus s;
  s.query_id = std::move(id);
  s.completion_status = completion;
  s.chunk_count = chunks;
  return s;
}
ExecuteQueryResponse info(QueryStatus s) {
  return ExecuteQueryResponse{QueryInfo{std::move(s), false}, false};
}
QueryInfo info_msg(QueryStatus s) {
  return QueryInfo{std::move(s), false};
}
QueryResult chunk(std::string bytes) {
  return QueryResult{QueryResultPartBinary{SharedBytes::from_string(std::move(bytes))}, 1};
}

struct QueryRun {
  // Shared with the executor, so the test can still read the recorded calls after the query has
  // run.
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::optional<QueryExecutor> executor;

  // Fill the scripts before calling this, because the fake moves `execute` out when the call is
  // made.
  ClientResult<void> start(TransferMode mode, Metadata headers = {}) {
    executor.emplace(service, std::move(headers), mode);
    return executor->execute(QueryParam{});
  }
  // Every part's data and sequence, in order, until the end or an error.
  std::expected<std::vector<std::pair<std::string, std::uint64_t>>, ClientError> drain() {
    std::vector<std::pair<std::string, std::uint64_t>> parts;
    // Ends in three ways: an error, which discards the parts gathered so far; an absent batch; or
    // a batch marked complete. The complete check is essential, since a finished executor keeps
    // returning complete batches and the loop would never stop. Parts are gathered before that
    // check, so a final batch that carries data is not lost.
    while (true) {
      auto b = executor->next_batch();
      if (!b) return std::unexpected(b.error());
      if (!*b) return parts;
      for (auto& p : (*b)->parts) parts.emplace_back(std::string(p.data.view()), p.sequence);
      if ((*b)->complete) return parts;
    }
  }
};

TEST(GrpcExecutor, SyncModeReadsOnlyTheExecuteStream) {
  // An unspecified mode must behave exactly like Sync, so both run through the same expectations.
  for (auto mode : {TransferMode::Sync, TransferMode::Unspecified}) {
    QueryRun run;
    run.service->execute = {schema_header(), binary("a"), binary("b")};
    ASSERT_TRUE(run.start(mode));
    auto first = run.executor->next_batch();
    ASSERT_TRUE(first && *first);
    // The schema header does not form a batch of its own: the first batch carries both the schema
    // and the first part.
    EXPECT_EQ((*first)->parts.size(), 1u);
    ASSERT_TRUE((*first)->schema);
    EXPECT_EQ((*first)->schema->at(0).name, "n");
    auto second = run.executor->next_batch();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->parts.at(0).sequence, 1u);
    auto end = run.executor->next_batch();
    ASSERT_TRUE(end);
    // The end is first reported as an absent batch; only later calls return the complete one
    // checked below.
    EXPECT_FALSE(*end);
    EXPECT_EQ(run.service->methods(), std::vector<std::string>{"ExecuteQuery"});
    // In state Finished every call hands out a complete (empty) batch.
    auto again = run.executor->next_batch();
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE((*again)->complete);
  }
}

// The mode sets the first chunk to fetch. Adaptive treats the inline data as chunk 0 and starts at
// 1, so a count of 1 leaves nothing to fetch; Async starts at 0 and with a count of 3 fetches 0, 1
// and 2. A count of zero still causes one fetch, at whichever chunk comes first for the mode.
TEST(GrpcExecutor, FollowUpCallsByMode) {
  struct Case {
    const char* what;
    TransferMode mode;
    std::uint64_t chunk_count;
    std::vector<std::string> methods;
  };
  const Case cases[] = {
      {"adaptive with one chunk fetches nothing more",
       TransferMode::Adaptive,
       1,
       {"ExecuteQuery", "GetQueryInfo", "GetQueryInfo"}},
      {"async with a zero count fetches chunk 0 once",
       TransferMode::Async,
       0,
       {"ExecuteQuery", "GetQueryInfo", "GetQueryInfo", "GetQueryResult 0"}},
      {"adaptive with a zero count fetches chunk 1 once",
       TransferMode::Adaptive,
       0,
       {"ExecuteQuery", "GetQueryInfo", "GetQueryInfo", "GetQueryResult 1"}},
      {"async with three chunks",
       TransferMode::Async,
       3,
       {"ExecuteQuery", "GetQueryInfo", "GetQueryInfo", "GetQueryResult 0", "GetQueryResult 1",
        "GetQueryResult 2"}},
  };
  for (const auto& c : cases) {
    QueryRun run;
    run.service->execute = {schema_header(), binary("inline"), info(status(0, c.chunk_count))};
    // A running status first (a new call follows at once), then the final one.
    run.service->infos = {{info_msg(status(0, c.chunk_count))},
                          {info_msg(status(2, c.chunk_count))}};
    // Three results are queued for every case although some use fewer. They are handed out in call
    // order, so "c0" answers the first request whatever chunk number it asks for.
    for (int i = 0; i < 3; ++i) run.service->results.push_back({chunk("c" + std::to_string(i))});
    ASSERT_TRUE(run.start(c.mode)) << c.what;
    auto parts = run.drain();
    ASSERT_TRUE(parts) << c.what << ": " << parts.error().display();
    EXPECT_EQ(run.service->methods(), c.methods) << c.what;
    // Sequence numbers run on across streams.
    for (std::size_t i = 0; i < parts->size(); ++i) EXPECT_EQ((*parts)[i].second, i) << c.what;
  }
}

// The first three answers do not end polling: a binary part, an empty stream and the unnamed
// status 7 each lead to another call. Status 1 ends it. That makes one execute call, four polls
// and one fetch, six in total, and the binary part from the polls never reaches the caller.
TEST(GrpcExecutor, StatusPollsSkipSchemaPartsAndEmptyStreams) {
  QueryRun run;
  run.service->execute = {info(status(0, 1))};
  run.service->infos = {
      {QueryInfo{QueryResultPartBinary{SharedBytes::from_string("schema")}, false}},
      {},
      {info_msg(status(7, 1))},
      {info_msg(status(1, 1))}};
  run.service->results = {{chunk("data")}};
  ASSERT_TRUE(run.start(TransferMode::Async));
  auto parts = run.drain();
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->at(0).first, "data");
  EXPECT_EQ(run.service->methods().size(), 6u);
}

TEST(GrpcExecutor, ProtocolErrors) {
  QueryRun run;
  // The stream ends after the header without ever sending a status, so the executor has no id to
  // poll with.
  run.service->execute = {schema_header()};
  ASSERT_TRUE(run.start(TransferMode::Async));
  auto r = run.drain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No query ID for status request");
  EXPECT_EQ(r.error().kind, ClientErrorKind::Protocol);
  // The executor stays in the state where it failed instead of moving on to Finished.
  EXPECT_EQ(run.executor->state(), ExecutorState::RequestStatus);

  // Reading before `execute` has to give an error, not touch a stream that does not exist.
  QueryExecutor idle(std::make_shared<ScriptedService>(), {}, TransferMode::Sync);
  auto not_started = idle.next_batch();
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().message, "ExecuteQuery stream not initialized");
}

// The header arrives before the failure, yet `drain` reports only the error. Code 13 with plain
// text maps to a server error, as in the status-code table of the mapping tests.
TEST(GrpcExecutor, FailedStreamsGoThroughTheErrorMapping) {
  QueryRun run;
  run.service->execute = {schema_header(), std::unexpected(CallStatus{13, "broken", {}})};
  ASSERT_TRUE(run.start(TransferMode::Sync));
  auto r = run.drain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "broken");
  EXPECT_EQ(r.error().kind, ClientErrorKind::Server);
}

// A command has no rows, so the first read returns no batch and the count comes with the complete
// batch of the next read. A caller that stops at the first absent batch would miss the number of
// affected rows.
TEST(GrpcExecutor, CommandOkFinishesWithItsCount) {
  QueryRun run;
  run.service->execute = {
      ExecuteQueryResponse{QueryResultHeader{QueryCommandOk{std::uint64_t{4}}}, false}};
  ASSERT_TRUE(run.start(TransferMode::Async));
  auto none = run.executor->next_batch();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto last = run.executor->next_batch();
  ASSERT_TRUE(last && *last);
  EXPECT_TRUE((*last)->complete);
  EXPECT_EQ((*last)->rows_affected, 4u);
}

// Of the four headers one survives: the value with a line feed and the key ending in -bin are
// dropped, and the second "x-extra" replaces the first. Dropping a pair does not fail the query.
TEST(GrpcExecutor, FollowUpMetadata) {
  QueryRun run;
  run.service->execute = {info(status(2, 1, "bad\nid"))};
  run.service->infos = {{info_msg(status(2, 1, "bad\nid"))}};
  run.service->results = {{chunk("x")}};
  ASSERT_TRUE(run.start(TransferMode::Async,
                        {{"x-extra", "1"}, {"x-bad", "a\nb"}, {"k-bin", "v"}, {"x-extra", "2"}}));
  ASSERT_TRUE(run.drain());
  // The query id with a line feed is left out; later pairs replace earlier ones.
  for (const auto& call : run.service->calls) {
    // The same metadata is expected on the initial call and the follow-ups, because the unusable
    // id adds nothing to the latter.
    EXPECT_EQ(call.metadata, (Metadata{{"x-extra", "2"}})) << call.method;
  }

  QueryRun named;
  named.service->execute = {info(status(2, 1, "abc"))};
  named.service->infos = {{info_msg(status(2, 1, "abc"))}};
  named.service->results = {{chunk("x")}};
  ASSERT_TRUE(named.start(TransferMode::Async));
  ASSERT_TRUE(named.drain());
  // Looks at the last call only, since the id is first learned from the execute stream and cannot
  // be on the call that opened it.
  EXPECT_EQ(named.service->calls.back().metadata, (Metadata{{"x-orvandb-query-id", "abc"}}));
}

TEST(GrpcExecutor, QueryResultStreamHandsOutPartsThenNothing) {
  auto service = std::make_shared<ScriptedService>();
  service->execute = {schema_header(), binary("a"), binary("b")};
  // The endpoint is never contacted: the client is given the scripted service and takes only its
  // settings from the configuration.
  GrpcConfig config = GrpcConfig::from_endpoint("http://127.0.0.1:1");
  config.transfer_mode = TransferMode::Sync;
  GrpcClient client(service, config);
  auto stream = client.execute_query("SELECT 1");
  ASSERT_TRUE(stream);
  std::string seen;
  while (true) {
    auto c = stream->next_chunk();
    ASSERT_TRUE(c);
    if (!*c) break;
    seen += (*c)->view();
  }
  EXPECT_EQ(seen, "ab");
  EXPECT_TRUE(stream->schema());
  // Asking again after the end gives nothing once more. The executor underneath answers with
  // complete batches in that state, but the stream does not let them through.
  auto after = stream->next_chunk();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_EQ(service->calls.size(), 1u);
}

TEST(GrpcExecutor, BufferedQueryCollectsEveryPartInOrder) {
  auto service = std::make_shared<ScriptedService>();
  service->execute = {schema_header(), binary("inline"), info(status(0, 3))};
  service->infos = {{info_msg(status(2, 3))}};
  // Starts at 1 because in Adaptive mode the inline part stands for chunk 0. With a count of 3,
  // two fetches remain, and the names then match the chunk numbers.
  for (int i = 1; i < 3; ++i) service->results.push_back({chunk("c" + std::to_string(i))});
  GrpcConfig config = GrpcConfig::from_endpoint("http://127.0.0.1:1");
  config.transfer_mode = TransferMode::Adaptive;
  GrpcClient client(service, config);
  auto collected = client.execute_query_buffered("SELECT 1");
  ASSERT_TRUE(collected) << collected.error().display();
  std::string seen;
  for (const auto& part : collected->parts) seen += std::string(part.data.view()) + ",";
  EXPECT_EQ(seen, "inline,c1,c2,");
  ASSERT_TRUE(collected->schema);
  EXPECT_EQ(collected->schema->at(0).name, "n");
  // Rows came back, so there is no affected-row count, which differs from a count of zero.
  EXPECT_FALSE(collected->rows_affected);
  // A failed call fails the whole query: nothing collected is handed out.
  auto failing = std::make_shared<ScriptedService>();
  // A part arrives before the error, which proves that data already collected is withheld too.
  failing->execute = {schema_header(), binary("a"), std::unexpected(CallStatus{5, "gone", {}})};
  auto failed = GrpcClient(failing, config).execute_query_buffered("SELECT 1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "gone");
}

TEST(GrpcClientConfig, DefaultsHeadersAndQueryMessage) {
  auto tls = GrpcConfig::from_endpoint("https://h:1");
  EXPECT_TRUE(tls.use_tls);
  // The scheme is compared case-sensitively, so an uppercase one does not turn TLS on.
  EXPECT_FALSE(GrpcConfig::from_endpoint("HTTPS://h:1").use_tls);
  EXPECT_FALSE(GrpcConfig::from_endpoint("http://h:1").use_tls);
  // 64 * 1024 * 1024 bytes.
  EXPECT_EQ(tls.max_receive_message_size, 67'108'864u);
  EXPECT_EQ(tls.connect_timeout.count(), 30'000);
  EXPECT_EQ(tls.request_timeout.count(), 100'000);
  EXPECT_EQ(tls.transfer_mode, TransferMode::Adaptive);

  auto config = GrpcConfig::from_endpoint("http://h:1");
  // Set under the same name that the client uses for the configured database, to provoke a clash.
  config.headers["x-orvan-database"] = "other";
  config.database = "/data/d.orvan";
  GrpcClient client(std::make_shared<ScriptedService>(), config);
  auto headers = client.request_headers();
  // The configured database must come last: `insert_metadata` lets a later pair replace an earlier
  // one, so its position is what makes it win over "other".
  EXPECT_EQ(headers.back(),
            (std::pair<std::string, std::string>{"x-orvan-database", "/data/d.orvan"}));
  auto q = client.query_param("SELECT 1");
  ASSERT_EQ(q.attached_databases.size(), 1u);
  EXPECT_EQ(q.attached_databases[0], (AttachedDatabase{"/data/d.orvan", ""}));
  EXPECT_EQ(q.output_format, 5);
  EXPECT_EQ(q.transfer_mode, 3);

  // The configured database wins, and a path gRPC cannot carry in a header
  // is left out of the metadata (it still travels in the message).
  Metadata m;
  for (const auto& [k, v] : headers) insert_metadata(m, k, v);
  EXPECT_EQ(m, (Metadata{{"x-orvan-database", "/data/d.orvan"}}));
  Metadata non_ascii;
  // The two escaped bytes are one UTF-8 character outside ASCII. The pair is left out entirely
  // rather than sent in altered form.
  insert_metadata(non_ascii, "x-orvan-database", "/data/\xc3\xa9.orvan");
  EXPECT_TRUE(non_ascii.empty());

  // The service may be null here because only the starting chunk is read and no call is made.
  EXPECT_EQ(QueryExecutor(nullptr, {}, TransferMode::Adaptive).next_chunk(), 1u);
  EXPECT_EQ(QueryExecutor(nullptr, {}, TransferMode::Async).next_chunk(), 0u);
}

// A missing port becomes 443 for https and 80 for http, a path is cut off, and IPv6 addresses keep
// their brackets. Without a usable target the result is empty: no host, a port above 65535 or not
// numeric, a space in the host, or a bracket left open.
TEST(GrpcClientConfig, ChannelTargets) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:5000", "127.0.0.1:5000"},
      {"https://example.org", "example.org:443"},
      {"http://h", "h:80"},
      {"http://[::1]:7/path", "[::1]:7"},
      {"http://", std::nullopt},
      {"http://h:99999", std::nullopt},
      {"http://h:x", std::nullopt},
      {"http://h h:1", std::nullopt},
      {"http://[::1", std::nullopt},
  };
  for (const auto& [url, target] : cases) EXPECT_EQ(channel_target(url), target) << url;
}

}  // namespace
}  // namespace orvandb::core::grpc
