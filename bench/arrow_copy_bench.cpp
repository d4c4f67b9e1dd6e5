// Arrow streams into the engine: 10M rows of (BIGINT, DOUBLE, VARCHAR) sent
// through the blocking Arrow inserter to the engine stand-in (COPY …
// ARROWSTREAM), next to DuckDB's in-process appender fed the same batches
// through the C data interface, and the IPC stream decoder alone over the
// encoded stream. One run, side by side; rates and ratios.
//
//   arrow_copy_bench [rows]

#include <duckdb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvandb/arrow_inserter.hpp"
#include "orvandb/connection.hpp"
#include "orvandb/process.hpp"
#include "platform/arrow/c_data.hpp"
#include "platform/arrow/ipc_reader.hpp"
#include "platform/arrow/stream_writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace pa = platform::arrow;

// Builds the Arrow batches once, then times three paths over them in turn: DuckDB's in-process
// appender, the inserter into a started engine, and the decoder over the encoded stream. The
// batches are only read, so both loads get the same rows. An error from the inserter, or a wrong
// row count, ends the run before the figures are printed.
constexpr std::int64_t kBatchRows = 65'536;

std::shared_ptr<const pa::Schema> schema() {
  auto s = std::make_shared<pa::Schema>();
  pa::Field id, v, name;
  id.name = "id";
  id.type = pa::DataType::integer(64, true);
  v.name = "v";
  v.type = pa::DataType::floating(pa::FloatPrecision::Double);
  name.name = "name";
  name.type = pa::DataType::of(pa::TypeId::Utf8);
  s->fields = {id, v, name};
  return s;
}

// Row k, counted over all batches, holds id k, v = k * 0.25 and the name customer-(k % 100000), so
// row 100001 is (100001, 25000.25, customer-1). The text must fit 32-bit offsets; a full batch
// needs at most 65,536 * 14 = 917,504 bytes.
pa::RecordBatch make_batch(const std::shared_ptr<const pa::Schema>& s, std::int64_t first,
                           std::int64_t rows) {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(rows));
  std::vector<double> vals(static_cast<std::size_t>(rows));
  // The leading 0 gives rows + 1 offsets: name i runs from offsets[i] to offsets[i + 1].
  std::vector<std::int32_t> offsets{0};
  std::string text;
  for (std::int64_t i = 0; i < rows; ++i) {
    ids[static_cast<std::size_t>(i)] = first + i;
    vals[static_cast<std::size_t>(i)] = static_cast<double>(first + i) * 0.25;
    text += "customer-" + std::to_string((first + i) % 100000);
    offsets.push_back(static_cast<std::int32_t>(text.size()));
  }
  // The vectors and the string die at return, so the batch needs buffers that do not point into
  // them.
  auto buf = [](const void* p, std::size_t n) {
    return pa::Buffer::copy_of({static_cast<const std::byte*>(p), n});
  };
  pa::RecordBatch b;
  b.schema = s;
  b.length = rows;
  auto a = std::make_shared<pa::ArrayData>();
  a->length = rows;
  // The empty first buffer is the slot of Arrow's validity bitmap; without a bitmap no value is
  // null. 8 is the byte width of a BIGINT value.
  a->buffers = {pa::Buffer{}, buf(ids.data(), ids.size() * 8)};
  auto d = std::make_shared<pa::ArrayData>();
  d->length = rows;
  d->buffers = {pa::Buffer{}, buf(vals.data(), vals.size() * 8)};
  auto t = std::make_shared<pa::ArrayData>();
  t->length = rows;
  // A Utf8 column takes three buffers: validity, 4-byte offsets, then the bytes of all names end
  // to end.
  t->buffers = {pa::Buffer{}, buf(offsets.data(), offsets.size() * 4),
                buf(text.data(), text.size())};
  b.columns = {a, d, t};
  return b;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Times the load from creating the appender to destroying it; opening the database and creating
// the table come before the clock starts. Needs at least one batch, since the schema is taken from
// batches[0].
double in_process_appender(const std::vector<pa::RecordBatch>& batches) {
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  duckdb_open(nullptr, &db);
  duckdb_connect(db, &conn);
  duckdb_result r;
  duckdb_query(conn, "CREATE TABLE t(id BIGINT, v DOUBLE, name VARCHAR)", &r);
  duckdb_destroy_result(&r);
  const auto start = Clock::now();
  duckdb_appender app = nullptr;
  duckdb_appender_create(conn, nullptr, "t", &app);
  ArrowSchema s{};
  (void)pa::export_schema(*batches[0].schema, &s);
  duckdb_arrow_converted_schema converted = nullptr;
  if (auto e = duckdb_schema_from_arrow(conn, &s, &converted)) duckdb_destroy_error_data(&e);
  s.release(&s);
  for (const auto& b : batches) {
    // DuckDB's standard vector holds 2048 rows, so a full batch goes over in 65,536 / 2048 = 32
    // slices.
    for (std::int64_t at = 0; at < b.length; at += 2048) {
      ArrowArray a{};
      (void)pa::export_batch_slice(b, at, std::min<std::int64_t>(2048, b.length - at), &a);
      duckdb_data_chunk chunk = nullptr;
      if (auto e = duckdb_data_chunk_from_arrow(conn, &a, converted, &chunk))
        duckdb_destroy_error_data(&e);
      // By the C data interface a consumer that takes the array over leaves release null, so the
      // test prevents a second release.
      if (a.release) a.release(&a);
      duckdb_append_data_chunk(app, chunk);
      duckdb_destroy_data_chunk(&chunk);
    }
  }
  // Closing flushes the rows the appender still buffers, so it belongs inside the timed span.
  duckdb_appender_close(app);
  duckdb_appender_destroy(&app);
  const double secs = seconds_since(start);
  duckdb_destroy_arrow_converted_schema(&converted);
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  const auto s = schema();
  std::vector<pa::RecordBatch> batches;
  for (std::int64_t at = 0; at < rows; at += kBatchRows)
    batches.push_back(make_batch(s, at, std::min(kBatchRows, rows - at)));

  // 1. DuckDB's appender in this process.
  const double appender = in_process_appender(batches);

  // 2. The blocking inserter into the engine stand-in.
  auto engine = orvandb::OrvanProcess::start();
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().display().c_str());
    return 1;
  }
  auto endpoint = engine->endpoint();
  auto conn = orvandb::Connection::open(orvandb::blocking_connection::default_config(*endpoint));
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().display().c_str());
    return 1;
  }
  (void)conn->execute_command("CREATE TABLE t(id BIGINT, v DOUBLE, name VARCHAR)");
  orvandb::TableDefinition def{"t"};
  def.add_column("id", orvandb::core::types::SqlType(orvandb::core::types::SqlType::Kind::BigInt),
                 true);
  def.add_column("v", orvandb::core::types::SqlType(orvandb::core::types::SqlType::Kind::Double),
                 true);
  def.add_column("name", orvandb::core::types::SqlType(orvandb::core::types::SqlType::Kind::Text),
                 true);
  const auto start = Clock::now();
  auto inserter = orvandb::ArrowInserter::make(*conn, def);
  for (const auto& b : batches) {
    if (auto ok = inserter->insert_batch(b); !ok) {
      std::fprintf(stderr, "insert: %s\n", ok.error().display().c_str());
      return 1;
    }
  }
  auto n = std::move(*inserter).execute();
  const double copy = seconds_since(start);
  if (!n || static_cast<std::int64_t>(*n) != rows) {
    std::fprintf(stderr, "copy: %s\n", n ? "wrong count" : n.error().display().c_str());
    return 1;
  }

  // 3. Decoding the IPC stream alone.
  auto stream = pa::encode_stream(s, batches);
  struct Count final : pa::StreamListener {
    pa::ArrowResult<void> on_schema(const std::shared_ptr<const pa::Schema>&) override {
      return {};
    }
    pa::ArrowResult<void> on_batch(pa::RecordBatch b) override {
      rows += b.length;
      return {};
    }
    std::int64_t rows = 0;
  } count;
  pa::StreamDecoder decoder;
  const auto dstart = Clock::now();
  // Pieces of 16 MiB cut the stream at fixed offsets, not at message bounds; the last piece is
  // whatever remains.
  for (std::size_t at = 0; at < stream->size(); at += 16u << 20) {
    (void)decoder.feed(
        std::span(*stream).subspan(at, std::min<std::size_t>(16u << 20, stream->size() - at)),
        count);
  }
  (void)decoder.finish();
  const double decode = seconds_since(dstart);

  fmt::print("rows {} in batches of {}\n", rows, kBatchRows);
  fmt::print("in-process appender      {:8.3f} s  {:6.2f} M rows/s\n", appender,
             rows / appender / 1e6);
  // The ratio is appender time over copy time: 2 s against 4 s prints 0.50, so below 1 the
  // inserter is the slower side.
  fmt::print("inserter -> engine COPY  {:8.3f} s  {:6.2f} M rows/s  ratio to appender {:.2f}\n",
             copy, rows / copy / 1e6, appender / copy);
  fmt::print("IPC stream decode        {:8.3f} s  {:6.2f} GB/s of record-batch bodies ({} rows)\n",
             decode, static_cast<double>(decoder.body_bytes()) / decode / 1e9, count.rows);
  return 0;
}
