#pragma once
// Reading files as bytes or rows must not reach around the namespace: a
// path that names another session's primary database or its WAL (through a
// symbolic or hard link, or a glob) is refused like an ATTACH of it would be.

#include <optional>

#include "namespace/session_namespace.hpp"
#include "shim/handlers.hpp"

namespace orvand::shim {

/// The refusal of a statement whose file-reading function, FROM '<path>',
/// COPY … FROM '<path>' or COPY … TO '<path>' reaches a database file this
/// session may not attach.
std::optional<Refuse> refuse_private_file_reads(const SessionNamespace& ns, const Statement& st);

}  // namespace orvand::shim
