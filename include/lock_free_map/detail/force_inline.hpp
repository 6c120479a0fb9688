#pragma once

// LFM_FORCE_INLINE: the chain walks (and the count an insert raises on the
// way) are on every operation's hot path, and each walk is instantiated for
// every operation that walks, so a compiler weighing its inlining budget over
// a large translation unit may leave them out of line, at the cost of a call,
// spilled registers and reloaded constants per operation. Asking for them
// inline keeps each operation one function, whatever else the unit holds.
// Defined only if the includer has not defined it (as plain `inline`, say,
// to leave the choice to the compiler).

#ifndef LFM_FORCE_INLINE
#if defined(__GNUC__) || defined(__clang__)
#define LFM_FORCE_INLINE [[gnu::always_inline]] inline
#else
#define LFM_FORCE_INLINE inline
#endif
#endif

// Out of line, and opaque to g++'s interprocedural passes: for a cold call
// in every operation's path whose arguments g++ would otherwise split into
// several (IPA-SRA), values its callers then keep alive in registers.
#ifndef LFM_COLD_CALL
#if defined(__GNUC__) && !defined(__clang__)
#define LFM_COLD_CALL [[gnu::noinline, gnu::noipa]]
#else
#define LFM_COLD_CALL [[gnu::noinline]]
#endif
#endif
