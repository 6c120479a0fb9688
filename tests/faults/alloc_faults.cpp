// Replacement global operator new and delete (every form) for the fault
// tests: counted, failable per thread, and able to hold other threads.
//
// Memory comes from malloc and posix_memalign, so AddressSanitizer and
// ThreadSanitizer, which intercept those, still track every block: leak
// checking under LeakSanitizer keeps working with these operators in place.
// Nothing here allocates through operator new, and all thread-local state is
// constant-initialised, so these operators are safe on any thread at any time.

#include "alloc_faults.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "deadline.hpp"

namespace lfm::test::alloc {
namespace {

// Only the owning thread reads or writes these fields, so they need no atomics. The address of a
// thread's instance also serves as its identity in fail_other_asker.
struct ThreadState {
  bool armed = false;
  bool fired = false;
  bool holder = false;
  bool in_hook = false;
  bool counting = false;
  std::uint64_t target = 0;
  std::uint64_t seen = 0;
  Request failed;
};

constinit thread_local ThreadState state;

// Raised only after an aligned allocation succeeds and lowered only for a non-null aligned
// release, so injected failures leave it unchanged.
std::atomic<std::int64_t> live_aligned_count{0};
std::atomic<bool> hold{false};
std::atomic<int> held{0};
std::atomic<bool> fail_other{false};
// Only compared with the caller's own state address, never dereferenced.
std::atomic<const ThreadState*> fail_other_asker{nullptr};
std::atomic<bool> other_failed{false};
std::atomic<BeforeAllocation> before_hook{nullptr};
std::atomic<void*> before_context{nullptr};

// Decides the fate of one allocation of the calling thread: false means it
// must fail. Blocks a non-holding thread while others are held.
bool admit(std::size_t size, std::size_t alignment) {
  ThreadState& self = state;
  if (self.holder) {
    // in_hook keeps an allocation made inside the hook from entering the hook again and recursing.
    if (!self.in_hook) {
      if (BeforeAllocation hook = before_hook.load()) {
        self.in_hook = true;
        hook(before_context.load(), Request{size, alignment});
        self.in_hook = false;
      }
    }
  } else if (hold.load()) {
    // Counted before the wait begins, so a test that sees held_threads() reach 1 knows a thread
    // has arrived here. A released thread carries on to the failure checks below.
    held.fetch_add(1);
    lfm::test::wait_until("the test thread to release the threads it holds at an allocation",
                          [] { return !hold.load(); });
    held.fetch_sub(1);
  }
  // The asker is ruled out before the exchange, so it cannot use up its own request. When two
  // other threads both see the flag set, only one gets true from the exchange, and just that one
  // fails. This path ignores Counted scopes and leaves seen alone.
  if (fail_other.load() && &self != fail_other_asker.load() && fail_other.exchange(false)) {
    other_failed.store(true);
    return false;
  }
  if (!self.counting) return true;
  ++self.seen;
  // With arm(3), the counted calls bring seen to 1 and 2 and pass; the third matches target and
  // fails. Clearing armed then lets later calls through, while seen keeps rising.
  if (!self.armed || self.seen != self.target) return true;
  self.armed = false;
  self.fired = true;
  self.failed = Request{size, alignment};
  return false;
}

void* plain(std::size_t size, bool nothrow) {
  if (!admit(size, 0)) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion, so an empty request takes one
  // byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

void* aligned(std::size_t size, std::align_val_t align, bool nothrow) {
  const auto alignment = static_cast<std::size_t>(align);
  if (!admit(size, alignment)) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  void* p = nullptr;
  // posix_memalign rejects alignments below the size of a pointer: where pointers have 8 bytes, a
  // request for 4 is raised to 8. admit() has already been given the alignment as asked.
  const std::size_t a = alignment < sizeof(void*) ? sizeof(void*) : alignment;
  if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) p = nullptr;
  if (p == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  live_aligned_count.fetch_add(1);
  return p;
}

void release_plain(void* p) noexcept { std::free(p); }

// Deleting null is legal and was never counted, so it must return before the decrement.
void release_aligned(void* p) noexcept {
  if (p == nullptr) return;
  live_aligned_count.fetch_sub(1);
  std::free(p);
}

}  // namespace

// arm(0) resets the counters without arming a failure, so a run can first measure its allocations
// through allocations_since_arm().
void arm(std::uint64_t n) {
  state.armed = n != 0;
  state.fired = false;
  state.target = n;
  state.seen = 0;
  state.failed = Request{};
}

// Clears only armed: fired, failed and seen survive, and seen still rises inside a Counted scope.
void disarm() { state.armed = false; }
// A flag, not a depth: the end of an inner scope would also stop counting for the outer one.
Counted::Counted() { state.counting = true; }
Counted::~Counted() { state.counting = false; }
bool fired() { return state.fired; }
Request failed_request() { return state.failed; }
std::uint64_t allocations_since_arm() { return state.seen; }
std::int64_t live_aligned() { return live_aligned_count.load(); }

void hold_other_threads() {
  // Marked as holder before hold goes up, and unmarked only after it comes down, so the calling
  // thread never waits for itself.
  state.holder = true;
  hold.store(true);
}

void release_other_threads() {
  hold.store(false);
  state.holder = false;
}

int held_threads() { return held.load(); }

void fail_next_of_other_threads() {
  // The old result is cleared and the asker recorded before fail_other is raised, since another
  // thread may take the request at once.
  other_failed.store(false);
  fail_other_asker.store(&state);
  fail_other.store(true);
}

bool other_thread_failed() { return other_failed.load(); }

void set_before_allocation(BeforeAllocation hook, void* context) {
  // The context is stored first, so that a thread which sees the new hook also finds its context.
  before_context.store(context);
  before_hook.store(hook);
}

}  // namespace lfm::test::alloc

namespace alloc = lfm::test::alloc;

// NOLINTBEGIN(misc-new-delete-overloads): every standard form is replaced.
void* operator new(std::size_t size) { return alloc::plain(size, false); }
void* operator new[](std::size_t size) { return alloc::plain(size, false); }
// The true flag matters: an exception leaving this noexcept function would terminate the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return alloc::plain(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return alloc::plain(size, true);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return alloc::aligned(size, align, false);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return alloc::aligned(size, align, false);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return alloc::aligned(size, align, true);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return alloc::aligned(size, align, true);
}

void operator delete(void* p) noexcept { alloc::release_plain(p); }
void operator delete[](void* p) noexcept { alloc::release_plain(p); }
// The size is not needed, since free() finds the block from its pointer alone.
void operator delete(void* p, std::size_t) noexcept { alloc::release_plain(p); }
void operator delete[](void* p, std::size_t) noexcept { alloc::release_plain(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { alloc::release_plain(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { alloc::release_plain(p); }
// The aligned forms must pair with the aligned news, or live_aligned() would drift.
void operator delete(void* p, std::align_val_t) noexcept { alloc::release_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { alloc::release_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { alloc::release_aligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  alloc::release_aligned(p);
}
// The nothrow deletes run when a constructor throws after a nothrow new, so they must keep the
// count too.
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  alloc::release_aligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  alloc::release_aligned(p);
}
// NOLINTEND(misc-new-delete-overloads)
