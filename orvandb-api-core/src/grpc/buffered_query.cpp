// A gRPC query run to its end with every result part kept: the form the
// asynchronous connection decodes in one go.

#include "orvandb/core/grpc/client.hpp"

namespace orvandb::core::grpc {

ClientResult<BufferedResult> GrpcClient::execute_query_buffered(std::string_view sql) const {
  auto executor = start_query(sql);
  if (!executor) return std::unexpected(std::move(executor).error());
  BufferedResult collected;
  while (true) {
    auto batch = executor->next_batch();
    if (!batch) return std::unexpected(std::move(batch).error());
    if (!*batch) break;
    ResultBatch& b = **batch;
    while (auto part = b.pop_part()) collected.parts.push_back(std::move(*part));
    if (b.schema) collected.schema = std::move(b.schema);
    if (b.rows_affected) collected.rows_affected = b.rows_affected;
    if (b.complete) break;
  }
  return collected;
}

}  // namespace orvandb::core::grpc
