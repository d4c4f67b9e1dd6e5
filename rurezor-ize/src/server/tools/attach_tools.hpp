#pragma once

// What attach_database, list_attached_databases and copy_query share: the
// checks of one attachment, the table count of an attached database and the
// name of a copy target.

#include "attach/attach_registry.hpp"
#include "server/params/params.hpp"
#include "server/server.hpp"

namespace rurezor::server {

/// Every check of one attachment that needs no engine, in the tools' order;
/// `temporary` selects the wording of copy_query's temporary attachments
/// (which also have their alias checked here).
Result<attach::AttachRequest> checked_attach_request(const params::AttachSpec& entry,
                                                     bool read_only, bool temporary);

/// The number of tables in schema public of `alias`; null on any failure.
Json count_public_tables(EngineView& engine, std::string_view alias);

/// `"alias"."public"."table"`, the primary's alias when no alias is given.
std::string qualified_target_table(std::string_view primary_alias,
                                   const std::optional<std::string>& alias, std::string_view table);

}  // namespace rurezor::server
