#pragma once
// Answers to queries of the catalog tables alone, kept between changes.
//
// Outside a transaction block the catalog tables are served from rows kept
// per generation (shim/namespace/catalog_snapshots), yet a query joining
// them was bound, planned and run again each time: the four-way join that
// defines one table cost four times a plain SELECT of a few rows. A query
// that reads nothing but kept catalog rows, calls no function that could
// answer differently twice, and takes no parameter answers the same until
// the generation ends, for every session alike (the rows name their
// database), so its answer is kept too and served by
// `__orvan_kept_answer(sql)`.

#include "engine/outcome.hpp"

#include <string_view>
#include <vector>

#include "sql/tokenizer.hpp"

namespace orvand::shim {

class SessionNamespace;

/// Whether `sql` (rewritten) is a SELECT of kept catalog rows alone whose
/// answer can only change with them.
bool reads_kept_catalogs_alone(std::string_view sql);
/// The same, given the tokens of `sql`.
bool reads_kept_catalogs_alone(std::string_view sql, const std::vector<sql::Token>& tokens);

/// When `run` is such a query, answers it from the kept answer (taking it
/// now when there is none). Leaves `run` as it was otherwise, and when the
/// query fails: then it runs, and fails, as written. `tokens` are those of
/// `run.sql`.
void answer_from_kept_catalogs(SessionNamespace& ns, engine::Run& run,
                               const std::vector<sql::Token>& tokens);

}  // namespace orvand::shim
