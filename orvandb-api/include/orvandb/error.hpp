#pragma once
// The library's error value is the one the protocol level defines; the library
// names it in its own namespace so that callers need only one.

#include "orvandb/core/client/error.hpp"

namespace orvandb {

using core::Error;
template <class T>
using Result = core::Result<T>;

}  // namespace orvandb
