#pragma once
// The pool for blocking calls of one execution context (fsync, files, prompts, calls to
// desktop services, name lookups), which must never occupy a runtime thread. A child process
// is not such a call: its end is awaited on the runtime (platform/process).
//
// A call is its work, run on a pool thread, which returns the call's completion (a post back to
// the caller). The pool runs the completion right after the work, unless the pool has been
// released meanwhile: a released pool runs no completion and destroys nothing a late call
// still holds, because what the completion would post to may be gone.
//
// Kinds: each call names its kind, and calls of one kind hold at most that kind's share of the
// threads (blocking_kinds.hpp). Among the calls that may start, the oldest starts first.
//
// Threads: one is started when a call may start and no thread is free. When the system has no
// thread to give, the call waits for the next thread of the pool that is free or started; the
// pool counts only threads that run.
//
// Ending: the pool lives as a service of its context. A program that must end in bounded
// time releases it first (release_blocking, which Runtime::end_owned calls): calls still
// running at the bound are left to finish on their own, on threads that no longer belong to
// anyone, and the program does not wait for them. Without a release, destroying the context
// waits for every call, which then completes into a context that is still there.
#include <asio/execution_context.hpp>
#include <chrono>
#include <functional>

#include "runtime/blocking_kinds.hpp"

namespace qorb::runtime {

using BlockingCompletion = std::move_only_function<void()>;
using BlockingJob = std::move_only_function<BlockingCompletion()>;

// Runs job() on the pool of `context` within the share of `kind`, then its completion. A job
// given to a released pool is dropped unrun.
void run_blocking(asio::execution_context& context, BlockingKind kind, BlockingJob job);

// Stops taking calls, drops those not yet started and waits until `deadline` for the running
// ones; from then on no completion runs. Returns whether every call had ended by then.
// Idempotent.
bool release_blocking(asio::execution_context& context,
                      std::chrono::steady_clock::time_point deadline);

}  // namespace qorb::runtime
