#pragma once

// Test seams of the map's growth and re-keying. Production code never sets
// them; each is a null function pointer that the map loads and skips. (The
// storage and the node arena have seams of their own, next to their code.)

#include <atomic>

namespace lfm::detail {

// Called just before the worker thread is started; a test may make it throw
// to simulate a failed thread start.
inline std::atomic<void (*)()> thread_start_hook{nullptr};

// Called after an insert has decided on a growth or rebuild from the current
// table, before it asks for one; a test may complete another growth meanwhile.
inline std::atomic<void (*)()> growth_decision_hook{nullptr};

// Called by the worker after it has taken a growth off the queue, before it
// carries it out; a test may hold the worker there.
inline std::atomic<void (*)()> worker_take_hook{nullptr};

// Called by an insert between the first two steps of a re-key (its value
// word says re-keying, its key word still holds the old key); a test may
// hold the insert there.
inline std::atomic<void (*)()> rekey_step_hook{nullptr};

}  // namespace lfm::detail
