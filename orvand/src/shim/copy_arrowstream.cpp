// COPY (<query>) TO '<path>' WITH (format => 'arrowstream'): the wire layer
// runs the query and writes its rows as one Arrow IPC stream, so the shim
// only hands over the rewritten query and the path.

#include "shim/handlers.hpp"

namespace orvand::shim {

engine::Outcome copy_to_arrowstream(std::string query, std::string path) {
  engine::Run run = make_run(std::move(query), engine::StatementClass::Copy, "COPY");
  run.copy_to_arrow = engine::CopyToArrowStream{std::move(path)};
  return run;
}

}  // namespace orvand::shim
