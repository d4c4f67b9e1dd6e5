// The statement shim's work on one statement, per step: tokenizing, the
// dialect forms alone, and the whole rewrite (dialect forms and names), for
// `SELECT 1`, a typical analytic query and one that uses the dialect forms.
//   build/bench/dialect_rewrite_bench

#include <benchmark/benchmark.h>

#include <string>

#include "sql/dialect.hpp"
#include "sql/rewrite.hpp"
#include "sql/tokenizer.hpp"

namespace {

using namespace orvand::sql;

class Names : public NameContext {
 public:
  std::optional<std::string> internal_name(std::string_view alias) const override {
    if (iequals(alias, "scratch")) return "__orvan_db_1";
    return std::nullopt;
  }
  std::string current_internal() const override { return "__orvan_db_1"; }
  std::string current_alias() const override { return "scratch"; }
};

const std::string kStatements[] = {
    "SELECT 1",
    "SELECT region, SUM(amount) AS total, rank() OVER (ORDER BY SUM(amount) DESC) AS r FROM sales "
    "WHERE day >= DATE '2024-01-01' GROUP BY region ORDER BY total DESC LIMIT 10",
    "SELECT TOP 10 region, COUNT(DISTINCT *), modified_rank() OVER (ORDER BY SUM(amount) DESC) "
    "FROM sales GROUP BY DISTINCT ROLLUP (region), ROLLUP (region)",
};

void Tokenize(benchmark::State& state) {
  const auto& sql = kStatements[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(tokenize(sql));
}

void DialectOnly(benchmark::State& state) {
  const auto& sql = kStatements[state.range(0)];
  const auto tokens = *tokenize(sql);
  for (auto _ : state) benchmark::DoNotOptimize(rewrite_dialect(sql, tokens));
}

void WholeRewrite(benchmark::State& state) {
  const auto& sql = kStatements[state.range(0)];
  const auto tokens = *tokenize(sql);
  const Names names;
  for (auto _ : state) benchmark::DoNotOptimize(rewrite(sql, tokens, names));
}

BENCHMARK(Tokenize)->DenseRange(0, 2);
BENCHMARK(DialectOnly)->DenseRange(0, 2);
BENCHMARK(WholeRewrite)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
