#include "shim/namespace/catalog_snapshots.hpp"

#include <array>

#include "engine/interrupt_after.hpp"
#include "shim/namespace/session_namespace.hpp"

#include "sql/quote.hpp"
#include "sql/rewrite.hpp"

namespace orvand::shim {

namespace {

constexpr std::array<std::string_view, 5> kKeptTables = {"pg_tables", "pg_attribute", "pg_class",
                                                         "pg_namespace", "pg_type"};

// pg_type is the same constant list for every database and generation.
bool is_constant(std::string_view table) {
  return table == "pg_type";
}

std::string text_of(duckdb_value value) {
  char* s = duckdb_get_varchar(value);
  std::string out = s ? s : "";
  duckdb_free(s);
  return out;
}

struct BindData {
  CatalogSnapshots* owner = nullptr;
  std::string table;
  std::string db;
};

struct ScanState {
  std::shared_ptr<const KeptRows> rows;
  std::size_t next = 0;
};

void bind_kept(duckdb_bind_info info) {
  auto* fn = static_cast<const CatalogSnapshots::Function*>(duckdb_bind_get_extra_info(info));
  std::string db = text_of(engine::ValueOwner(duckdb_bind_get_parameter(info, 0)).get());
  auto rows = fn->table.empty() ? fn->owner->answer(db) : fn->owner->rows(fn->table, db);
  if (!rows) {
    // The engine fails the bind with the text alone: the session whose
    // statement this is keeps the failure, with the engine's error type.
    engine::ClientContextOwner ctx;
    duckdb_table_function_get_client_context(info, ctx.out());
    if (SessionNamespace* ns = ctx ? SessionNamespace::of_engine_connection(ctx.get()) : nullptr)
      ns->failed_in_engine(rows.error());
    duckdb_bind_set_error(info, rows.error().message.c_str());
    return;
  }
  for (std::size_t i = 0; i < (*rows)->names.size(); ++i)
    duckdb_bind_add_result_column(info, (*rows)->names[i].c_str(), (*rows)->types[i].get());
  duckdb_bind_set_cardinality(info, (*rows)->rows, true);
  duckdb_bind_set_bind_data(info, new BindData{fn->owner, fn->table, std::move(db)},
                            [](void* p) { delete static_cast<BindData*>(p); });
}

// Rows are taken again when the statement runs: a statement prepared in an
// earlier generation reads the current one.
void init_kept(duckdb_init_info info) {
  auto* bound = static_cast<const BindData*>(duckdb_init_get_bind_data(info));
  auto rows = bound->table.empty() ? bound->owner->answer(bound->db)
                                   : bound->owner->rows(bound->table, bound->db);
  if (!rows) {
    duckdb_init_set_error(info, rows.error().message.c_str());
    return;
  }
  duckdb_init_set_init_data(info, new ScanState{std::move(*rows), 0},
                            [](void* p) { delete static_cast<ScanState*>(p); });
  duckdb_init_set_max_threads(info, 1);
}

void scan_kept(duckdb_function_info info, duckdb_data_chunk output) {
  auto* state = static_cast<ScanState*>(duckdb_function_get_init_data(info));
  if (state->next >= state->rows->chunks.size()) {
    duckdb_data_chunk_set_size(output, 0);
    return;
  }
  duckdb_data_chunk chunk = state->rows->chunks[state->next++].get();
  const idx_t columns = duckdb_data_chunk_get_column_count(chunk);
  for (idx_t c = 0; c < columns; ++c) {
    duckdb_vector_reference_vector(duckdb_data_chunk_get_vector(output, c),
                                   duckdb_data_chunk_get_vector(chunk, c));
  }
  duckdb_data_chunk_set_size(output, duckdb_data_chunk_get_size(chunk));
}

}  // namespace

std::expected<std::unique_ptr<CatalogSnapshots>, std::string> CatalogSnapshots::install(
    duckdb_database db, duckdb_connection control) {
  engine::ConnectionOwner reader;
  if (duckdb_connect(db, reader.out()) != DuckDBSuccess)
    return std::unexpected("cannot open the catalog reader's connection");
  engine::ConnectionOwner answerer;
  if (duckdb_connect(db, answerer.out()) != DuckDBSuccess)
    return std::unexpected("cannot open the catalog reader's connection");
  std::unique_ptr<CatalogSnapshots> self(
      new CatalogSnapshots(std::move(reader), std::move(answerer)));
  std::vector<std::string_view> served(kKeptTables.begin(), kKeptTables.end());
  served.emplace_back();  // the kept answers
  for (auto table : served) {
    auto fn = std::make_unique<Function>();
    fn->owner = self.get();
    fn->table = std::string(table);
    const std::string name = table.empty() ? std::string(kKeptAnswerFunction)
                                           : std::string(kKeptCatalogPrefix) + std::string(table);
    const engine::TableFunctionOwner tf(duckdb_create_table_function());
    duckdb_table_function_set_name(tf.get(), name.c_str());
    const engine::LogicalTypeOwner varchar(duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR));
    duckdb_table_function_add_parameter(tf.get(), varchar.get());
    duckdb_table_function_set_extra_info(tf.get(), fn.get(), nullptr);
    duckdb_table_function_set_bind(tf.get(), bind_kept);
    duckdb_table_function_set_init(tf.get(), init_kept);
    duckdb_table_function_set_function(tf.get(), scan_kept);
    if (duckdb_register_table_function(control, tf.get()) != DuckDBSuccess)
      return std::unexpected("cannot register the catalog function " + name);
    self->functions_.push_back(std::move(fn));
  }
  return self;
}

CatalogSnapshots::~CatalogSnapshots() {
  {
    std::lock_guard lock(mu_);
    kept_.clear();
  }
  {
    std::lock_guard lock(answers_mu_);
    answers_.clear();
  }
  // The connections close after every kept row they answered is gone.
  answerer_.reset();
  reader_.reset();
}

std::expected<std::shared_ptr<KeptRows>, engine::Failed> CatalogSnapshots::run(
    duckdb_connection conn, const std::string& sql, std::uint64_t generation) {
  auto failed = [](duckdb_result* result) {
    const char* e = duckdb_result_error(result);
    return std::unexpected(
        engine::Failed{duckdb_result_error_type(result), e ? e : "the catalog could not be read"});
  };
  engine::ResultOwner result;
  if (duckdb_query(conn, sql.c_str(), result.out()) != DuckDBSuccess) return failed(result.get());
  auto kept = std::make_shared<KeptRows>();
  kept->generation = generation;
  const idx_t columns = duckdb_column_count(result.get());
  for (idx_t c = 0; c < columns; ++c) {
    kept->names.emplace_back(duckdb_column_name(result.get(), c));
    kept->types.emplace_back(duckdb_column_logical_type(result.get(), c));
  }
  while (true) {
    engine::ChunkOwner chunk(duckdb_fetch_chunk(*result.get()));
    if (!chunk) break;
    const idx_t n = duckdb_data_chunk_get_size(chunk.get());
    if (n == 0) continue;
    kept->rows += n;
    kept->chunks.push_back(std::move(chunk));
  }
  // No chunk is also how a fetch that failed ends: those rows are not all
  // the rows, and are not kept as if they were.
  if (const char* e = duckdb_result_error(result.get()); e && *e) return failed(result.get());
  return kept;
}

std::expected<std::shared_ptr<const KeptRows>, engine::Failed> CatalogSnapshots::answer(
    std::string_view sql) {
  auto current = [&](std::uint64_t generation) -> std::shared_ptr<const KeptRows> {
    std::lock_guard lock(answers_mu_);
    auto it = answers_.find(sql);
    if (it == answers_.end() || it->second->generation != generation) return nullptr;
    return it->second;
  };
  if (auto kept = current(generation())) return kept;
  std::lock_guard answering(answerer_mu_);
  // Taken before the query runs, as for the rows themselves.
  const std::uint64_t generation = this->generation();
  if (auto kept = current(generation)) return kept;
  // Every session's answers wait for this one and none can cancel it: one
  // that runs past its budget is cut short, and its query then runs on the
  // session's own connection, as any other does.
  auto kept = [&] {
    engine::InterruptAfter budget(answerer_.get(), kAnswerBudget);
    return run(answerer_.get(), std::string(sql), generation);
  }();
  if (!kept) return std::unexpected(std::move(kept).error());
  std::lock_guard lock(answers_mu_);
  std::erase_if(answers_, [&](const auto& entry) {
    if (entry.second->generation == generation) return false;
    answer_rows_ -= entry.second->rows;
    return true;
  });
  // Past the bounds an answer is handed out once and not kept.
  if (answers_.size() < kMostAnswers && answer_rows_ + (*kept)->rows <= kMostAnswerRows) {
    auto [it, added] = answers_.emplace(std::string(sql), *kept);
    if (added) {
      answer_rows_ += (*kept)->rows;
    } else {
      answer_rows_ = answer_rows_ - it->second->rows + (*kept)->rows;
      it->second = *kept;
    }
  }
  return std::shared_ptr<const KeptRows>(std::move(*kept));
}

std::expected<std::shared_ptr<const KeptRows>, engine::Failed> CatalogSnapshots::rows(
    std::string_view table, std::string_view internal_db) {
  const bool constant = is_constant(table);
  const std::pair<std::string, std::string> key(
      std::string(table), constant ? std::string() : std::string(internal_db));
  auto current = [&](std::uint64_t generation) -> std::shared_ptr<const KeptRows> {
    std::lock_guard lock(mu_);
    auto it = kept_.find(key);
    if (it == kept_.end()) return nullptr;
    if (!constant && it->second->generation != generation) return nullptr;
    return it->second;
  };
  if (auto kept = current(generation())) return kept;

  std::lock_guard reading(reader_mu_);
  // Taken before the macro runs: a change that ends this generation while it
  // runs leaves these rows unused by anyone who asks after the change.
  const std::uint64_t generation = this->generation();
  if (auto kept = current(generation)) return kept;
  const std::string sql = "SELECT * FROM " + std::string(sql::kCatalogMacroSchema) + "." +
                          std::string(table) + "(" + sql::quote_literal(internal_db) + ")";
  auto ran = run(reader_.get(), sql, generation);
  if (!ran) return std::unexpected(std::move(ran).error());
  std::shared_ptr<KeptRows> kept = std::move(*ran);
  std::lock_guard lock(mu_);
  // Rows of ended generations are never handed out again.
  std::erase_if(kept_, [&](const auto& entry) {
    return !is_constant(entry.first.first) && entry.second->generation != generation;
  });
  kept_[key] = kept;
  return std::shared_ptr<const KeptRows>(std::move(kept));
}

}  // namespace orvand::shim
