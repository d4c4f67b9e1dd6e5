/*
 * Sorts a statement by comparing its leading words with upper-case keywords; no words, or unlisted
 * ones, give None.
 */
#include "sql/transaction_control.hpp"

#include "sql/leading_words.hpp"

namespace orvand::sql {

Control transaction_control(std::string_view sql) {
  auto w = leading_words(sql, 2);
  if (w.empty()) return Control::None;
  if (w[0] == "BEGIN") return Control::Begin;
  if (w[0] == "START" && w.size() > 1 && w[1] == "TRANSACTION") return Control::Begin;
  if (w[0] == "COMMIT" || w[0] == "END") return Control::Commit;
  if (w[0] == "ROLLBACK" || w[0] == "ABORT") {
    // Going back to a savepoint leaves the transaction block open, so it is not a Rollback.
    if (w.size() > 1 && w[1] == "TO") return Control::None;
    return Control::Rollback;
  }
  return Control::None;
}

}  // namespace orvand::sql
