#pragma once
// Reading files as bytes or rows must not reach around the namespace: a
// path that names another session's primary database or its WAL (through a
// symbolic or hard link, or a glob) is refused like an ATTACH of it would be.

#include <optional>
#include <string>
#include <string_view>

#include "shim/handlers.hpp"
#include "shim/namespace/session_namespace.hpp"

namespace orvand::shim {

/// The refusal of a statement whose file-reading function, FROM '<path>',
/// COPY … FROM '<path>' or COPY … TO '<path>' reaches a database file this
/// session may not attach.
std::optional<engine::Refuse> refuse_private_file_reads(const SessionNamespace& ns,
                                                        const Statement& st);

/// A path as the engine's file system opens it (file:// and ~ expanded).
std::string engine_local_path(std::string_view value);

/// The refusal of a read of another session's primary database or WAL.
engine::Refuse private_file_refusal(std::string_view path);

}  // namespace orvand::shim
