// The records of a pass over a scanned JSON input read on a thread of their
// own, a run (what the reader read ahead, about 1 MiB of text) at a time,
// while the records before are turned into batches and sent: the reading,
// parsing and freeing of the records overlap the load's own thread. At most
// two runs wait; a run the load is done with is freed on the reading thread.
#pragma once

#include <memory>

#include "engine/json_record_feed.hpp"

namespace rurezor::ingest {

struct JsonScan;

/// The records of one pass over `scan`, whose reader must be at its first
/// record and be read by nothing else until the pass is dropped. The input
/// must hold as many records as the scan counted ("The file changed while it
/// was being loaded" otherwise). Dropping the pass stops the thread after the
/// record it is reading.
[[nodiscard]] engine::NextRecord read_records_ahead(std::shared_ptr<JsonScan> scan);

}  // namespace rurezor::ingest
