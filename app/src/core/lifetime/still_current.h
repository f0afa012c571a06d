#pragma once
// One answer to "is this object still waiting for what it asked?" after a wait: the platform's
// Lifetime (and the pair for objects that finish some work after dispose()), under the
// application's own names.
//
//   const auto wanted = lifetime_.ticket(transferGeneration_);  // this object, this transfer
//   const bool transferred = co_await voice_.blindTransfer(destination);
//   if (!wanted) co_return;  // destroyed, disposed, or a newer transfer began meanwhile
//
// See quillmarsh/core/still_current.h for what a ticket answers and when.
#include "quillmarsh/core/still_current.h"

namespace quillmarsh {

using Lifetime = core::Lifetime;
using DisposableLifetime = core::DisposableLifetime;

}  // namespace quillmarsh
