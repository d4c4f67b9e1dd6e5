// COPY … TO a file in the engine's own form (options without `=>`).
#pragma once

#include <cstddef>

#include "shim/handlers.hpp"

namespace orvand::shim {

/// COPY … TO '<path>' in the engine's own form, the destination at token
/// `at`: checked, its options judged, and written in a private folder beside
/// the destination that is held by descriptor, then renamed into place.
engine::Outcome copy_to_file(SessionNamespace& ns, const Statement& st, std::size_t at);

}  // namespace orvand::shim
