#!/usr/bin/env bash
# Model check of the map's bucket states and growth protocol (model/map.pml).
#
#   bash model/check.sh          the sound model at the CI bounds, exhaustively,
#                                plus every broken variant, which must fail
#   bash model/check.sh --long   adds the larger bound (3 + 1 ops, bitstate), the
#                                wide layout's two growths with three ops, two
#                                wide variants that verify (see README), and
#                                the shrink started by shrink_to_fit()
#
# The sound model must verify with zero errors over a complete search; each
# variant must produce a counterexample trail, whose replay is printed.
# Exits non-zero on any wrong verdict. Runs up to LFM_JOBS checks at a time.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
model="${here}/map.pml"
long=0
[ "${1:-}" = "--long" ] && long=1

for tool in spin gcc; do
  command -v "${tool}" >/dev/null || { echo "model/check.sh: ${tool} not found" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
jobs="${LFM_JOBS:-$(nproc)}"

# name|expect|log2 of the hash table slots (of bits, for a bitstate search)|defines[|gcc flags]
runs=(
  # One operation per user cannot make a node dead and then re-key it (that
  # takes an insert, an erase and a third insert), so this bound runs without
  # re-keys, and read_node is one step there (see map.pml).
  "sound-2growths-1+1ops-2keys|pass|27|-DGROWTHS=2 -DNOPS0=1 -DNOPS1=1 -DNK=2 -DNO_REKEY"
  "sound-2+1ops-3keys|pass|27|-DNOPS0=2 -DNOPS1=1 -DNK=3"
  # The wide layout: each word a pair read one 8-byte word at a time, every
  # value CAS moving the generation on (see map.pml, WIDE).
  "sound-wide-2+1ops-2keys|pass|27|-DWIDE -DNOPS0=2 -DNOPS1=1 -DNK=2"
  "sound-2+1ops-2keys|pass|25|-DNOPS0=2 -DNOPS1=1 -DNK=2"
  # The wide layout with two growths: two users do not fit in 8 GB (more than
  # 1.7e8 states); one user with two operations, its reads racing both
  # migration threads, takes seconds (three operations, re-keys included,
  # three minutes: --long).
  "sound-wide-2growths-1user-2ops|pass|24|-DWIDE -DGROWTHS=2 -DNOPS0=2 -DNOPS1=0 -DNK=2"
  # A one-bit generation: a node re-keyed once is of the last generation and
  # is never re-keyed again (may_rekey); one user, five operations reach it.
  "sound-1user-5ops-gen1bit|pass|23|-DNOPS0=5 -DNOPS1=0 -DNK=2 -DGEN_BITS=1"
)
if [ "${long}" = 1 ]; then
  # Exhaustively this bound needs more than 8 GB: a bitstate search, which
  # covers most of the space but not provably all of it.
  runs+=("sound-3+1ops-2keys-bitstate|pass|33|-DNOPS0=3 -DNOPS1=1 -DNK=2|-DBITSTATE")
  # The wide layout's two growths with one user's three operations.
  runs+=("sound-wide-2growths-1user-3ops|pass|27|-DWIDE -DGROWTHS=2 -DNOPS0=3 -DNOPS1=0 -DNK=2")
  # Two wide variants that verify at the wide CI bound: an update that keeps
  # the generation is no fault, and a key-first read needs a third inserting
  # user to do harm (variant-KEY_FIRST below).
  runs+=("verifies-WITH_VALUE_KEEPS_GEN|pass|27|-DWIDE -DNOPS0=2 -DNOPS1=1 -DNK=2 -DWITH_VALUE_KEEPS_GEN")
  runs+=("verifies-KEY_FIRST-2users|pass|27|-DWIDE -DNOPS0=2 -DNOPS1=1 -DNK=2 -DKEY_FIRST")
fi
for variant in SKIP_GATE TWO_STEP_CLAIM COPY_SKIPS_DELETED NO_PUBLISHED_WAIT NO_COMPLETION_CAS; do
  runs+=("variant-${variant}|fail|22|-DNOPS0=2 -DNOPS1=1 -DNK=2 -D${variant}")
done
# The gate variant again with the abstraction check off: the results that users
# see must expose it too, not only the internal invariant.
runs+=("variant-SKIP_GATE-results|fail|22|-DNOPS0=2 -DNOPS1=1 -DNK=2 -DSKIP_GATE -DNO_ABS_CHECK")
# Re-keying. Re-keying a dead node in mid-chain needs no concurrency (one user,
# four operations); a torn read needs a reader beside a re-keying insert; a late
# copier needs two keys that share a chain of the new table (keys 1 and 3); a
# failed step 2 needs an append behind the re-keyed tail by a second insert,
# after an insert and an erase; re-keying at the last generation needs a node
# re-keyed once, with a one-bit generation.
runs+=(
  "variant-REKEY_ANY_DEAD|fail|22|-DNOPS0=4 -DNOPS1=0 -DNK=2 -DREKEY_ANY_DEAD"
  "variant-REKEY_ANY_DEAD-results|fail|22|-DNOPS0=4 -DNOPS1=0 -DNK=2 -DREKEY_ANY_DEAD -DNO_ABS_CHECK"
  "variant-UNCHECKED_READ|fail|24|-DNOPS0=3 -DNOPS1=1 -DNK=2 -DUNCHECKED_READ"
  "variant-LATE_COPY_LINKS|fail|24|-DNOPS0=2 -DNOPS1=1 -DNK=3 -DLATE_COPY_LINKS"
  "variant-PUBLISH_WITHOUT_STEP2|fail|24|-DNOPS0=3 -DNOPS1=1 -DNK=2 -DPUBLISH_WITHOUT_STEP2"
  "variant-REKEY_LAST_GEN|fail|22|-DNOPS0=5 -DNOPS1=0 -DNK=2 -DGEN_BITS=1 -DREKEY_LAST_GEN"
)
# The wide layout. A torn value pair (read without the generation check, or
# revived without moving the generation on) needs only an insert beside a
# find. A key pair read key first can pair an old key with a newer link: an
# insert then misses a re-keyed tail behind which another insert appended,
# which takes three inserting users (an insert and an erase before), so that
# bound runs with fixed operations (SCRIPT_REKEY_APPEND, no growth), beside its
# sound search. A re-key at the last generations wraps a two-bit generation.
script="-DWIDE -DNUSERS=3 -DNOPS0=3 -DNOPS1=1 -DNOPS2=1 -DNK=2 -DSCRIPT_REKEY_APPEND -DNO_GROWTH"
runs+=(
  "sound-wide-3users-script|pass|22|${script}"
  "variant-WIDE_UNCHECKED_READ|fail|22|-DWIDE -DNOPS0=1 -DNOPS1=1 -DNK=2 -DWIDE_UNCHECKED_READ"
  "variant-REVIVED_KEEPS_GEN|fail|22|-DWIDE -DNOPS0=1 -DNOPS1=1 -DNK=2 -DREVIVED_KEEPS_GEN"
  "variant-KEY_FIRST|fail|22|${script} -DKEY_FIRST"
  "variant-wide-REKEY_LAST_GEN|fail|22|-DWIDE -DNOPS0=3 -DNOPS1=0 -DNK=2 -DGEN_BITS=2 -DREKEY_LAST_GEN"
)
# A tail re-keyed away and back: user 0 inserts key 1, erases it and inserts
# it again while user 1 inserts and erases key 2 and user 2 inserts key 1, so
# the chain's tail can go from 1 to 2 and back to 1 while user 0's walk holds
# the key word it read. Without ending the re-key of a tail that holds the
# inserting key's bits, the append behind it succeeds on the restored word and
# the chain holds two nodes of key 1 (both layouts).
away="-DNUSERS=3 -DNOPS0=3 -DNOPS1=2 -DNOPS2=1 -DNK=2 -DSCRIPT_REKEY_AWAY_AND_BACK -DNO_GROWTH"
runs+=(
  "sound-rekey-away-and-back-script|pass|22|${away}"
  "sound-wide-rekey-away-and-back-script|pass|22|-DWIDE ${away}"
  "variant-APPEND_BEHIND_OWN_REKEY|fail|22|${away} -DAPPEND_BEHIND_OWN_REKEY"
  "variant-wide-APPEND_BEHIND_OWN_REKEY|fail|22|-DWIDE ${away} -DAPPEND_BEHIND_OWN_REKEY"
)
# Reachability: the sound model at the bounds above, with an assertion that
# fails when the event happens; a trail shows that the searches contain it.
runs+=(
  "reach-REKEY|fail|22|-DNOPS0=2 -DNOPS1=1 -DNK=2 -DREACH_REKEY"
  "reach-LATE_COPY|fail|22|-DNOPS0=2 -DNOPS1=1 -DNK=3 -DREACH_LATE_COPY"
  "reach-LAST_GEN|fail|22|-DNOPS0=5 -DNOPS1=0 -DNK=2 -DGEN_BITS=1 -DREACH_LAST_GEN"
  # A re-key that loses the tail to an append, and a publish that loses to
  # another insert of the key, take two concurrent inserts after an insert
  # and an erase: four operations.
  "reach-FREE|fail|24|-DNOPS0=3 -DNOPS1=1 -DNK=2 -DREACH_FREE"
  "reach-PUBLISH_LOST|fail|24|-DNOPS0=3 -DNOPS1=1 -DNK=2 -DREACH_PUBLISH_LOST"
  # The wide layout: a re-key published; a read that retries on another
  # generation; a key pair read across a claim (unclaimed link, the claim's
  # key); a freed re-key and a lost publish (in the three-user bound); a
  # refused re-key, and a wrap that a two-bit generation cannot avoid: four
  # CASes on one node.
  "reach-wide-REKEY|fail|22|-DWIDE -DNOPS0=2 -DNOPS1=1 -DNK=2 -DREACH_REKEY"
  "reach-READ_RETRY|fail|22|-DWIDE -DNOPS0=1 -DNOPS1=1 -DNK=2 -DREACH_READ_RETRY"
  "reach-TORN_CLAIM|fail|22|-DWIDE -DNOPS0=1 -DNOPS1=1 -DNK=2 -DREACH_TORN_CLAIM"
  # read key first: an empty head's key (key 1's bits) with another key's
  # claimed link; harmless, as verifies-KEY_FIRST-2users (--long) shows
  "reach-TORN_CLAIM-KEY_FIRST|fail|22|-DWIDE -DNOPS0=1 -DNOPS1=1 -DNK=2 -DKEY_FIRST -DREACH_TORN_CLAIM"
  "reach-wide-FREE|fail|22|${script} -DREACH_FREE"
  "reach-wide-PUBLISH_LOST|fail|22|${script} -DREACH_PUBLISH_LOST"
  "reach-wide-LAST_GEN|fail|22|-DWIDE -DNOPS0=3 -DNOPS1=0 -DNK=2 -DGEN_BITS=2 -DREACH_LAST_GEN"
  "reach-wide-WRAP|fail|22|-DWIDE -DNOPS0=4 -DNOPS1=0 -DNK=2 -DGEN_BITS=2"
)
# ---- Shrinking (-DSHRINK; map.pml, "shrinking") ----
# The first growth halves the table (capacity 2 to 1: the chains of keys 1 and
# 2 become one), started by an erase; with two growths the table grows back
# to 2, started by an insert or the shrink's follow-up, while operations still
# work on the shrink. With -DSHRINK_TO_FIT a shrink_to_fit() before an insert
# may start the shrink too, so an entry can be live as it starts: then a late
# copier meets its mark with two keys (the growth needs three), and copying
# without that check brings an erased key back.
shrink="-DSHRINK -DNOPS0=2 -DNOPS1=1 -DNK=2"
runs+=(
  "sound-shrink-2+1ops-2keys|pass|22|${shrink}"
  "sound-shrink-regrow-2+1ops-2keys|pass|24|${shrink} -DGROWTHS=2"
  "sound-wide-shrink-2+1ops-2keys|pass|22|-DWIDE ${shrink}"
  "variant-shrink-SKIP_GATE|fail|22|${shrink} -DSKIP_GATE"
  "reach-shrink-LATE_COPY|fail|22|${shrink} -DSHRINK_TO_FIT -DREACH_LATE_COPY"
  "variant-shrink-LATE_COPY_LINKS|fail|24|${shrink} -DSHRINK_TO_FIT -DLATE_COPY_LINKS"
)
if [ "${long}" = 1 ]; then
  runs+=("sound-shrink-to-fit-2+1ops-2keys|pass|27|${shrink} -DSHRINK_TO_FIT")
fi

# One check in its own directory: generate the verifier, compile, search.
# gcc takes about 13 to 19 s on pan.c at -O2, 6 s at -Og and 2 s at -O0; the
# search runs about 15% slower at -Og than at -O2, and twice as long at -O0.
# The size of a check's hash table says how long its search runs (a search
# that must fail stops at its first trail, mostly within seconds): 2^25 slots
# and more, a minute and more at -O2 (-O2); 2^23 and 2^24, from 5 s to 50 s
# (-Og); smaller, a few seconds (-O0).
check_one() {
  local name="$1" expect="$2" hash="$3" defines="$4" ccflags="${5:--DCOLLAPSE}" dir="${work}/$1"
  local opt=-O0
  if [ "${hash}" -ge 25 ]; then
    opt=-O2
  elif [ "${hash}" -ge 23 ]; then
    opt=-Og
  fi
  mkdir -p "${dir}"
  cp "${model}" "${dir}/map.pml"
  (
    cd "${dir}"
    # shellcheck disable=SC2086
    spin ${defines} -a map.pml >spin.out 2>&1
    # shellcheck disable=SC2086
    gcc "${opt}" -DSAFETY ${ccflags} -DMEMLIM=8000 -o pan pan.c 2>gcc.out
    local t0 t1
    t0=$(date +%s.%N)
    ./pan -m2000000 -w"${hash}" >pan.out 2>&1 || true
    t1=$(date +%s.%N)
    echo "${t0} ${t1}" | awk '{ printf "%.1f\n", $2 - $1 }' >seconds
  ) || echo "build failed" >"${dir}/pan.out"
}

# Largest hash tables (the longest searches) first, so that the short ones
# fill the other job slots beside them; the table below keeps the list's order.
mapfile -t order < <(for i in "${!runs[@]}"; do
  IFS='|' read -r _ _ hash _ <<<"${runs[${i}]}"
  echo "${hash} ${i}"
done | sort -s -k1,1nr | cut -d' ' -f2)
running=0
for i in "${order[@]}"; do
  IFS='|' read -r name expect hash defines ccflags <<<"${runs[${i}]}"
  check_one "${name}" "${expect}" "${hash}" "${defines}" "${ccflags}" &
  running=$((running + 1))
  if [ "${running}" -ge "${jobs}" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

passed=0
failed=0
for run in "${runs[@]}"; do
  IFS='|' read -r name expect _ defines <<<"${run}"
  dir="${work}/${name}"
  out="${dir}/pan.out"
  errors=$(sed -n 's/.*errors: \([0-9]*\).*/\1/p' "${out}" | tail -1)
  states=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' "${out}" | tail -1)
  seconds=$(cat "${dir}/seconds" 2>/dev/null || echo "?")
  verdict="wrong"
  if [ -z "${errors}" ]; then
    detail="no verdict from pan"
  elif [ "${expect}" = pass ]; then
    if [ "${errors}" = 0 ] && ! grep -q -e "Search not completed" -e "max search depth too small" \
        -e "out of memory" "${out}"; then
      verdict="ok"
      detail="verified, 0 errors, complete search"
      if grep -q "hash factor" "${out}"; then
        detail="0 errors, bitstate search (hash factor $(sed -n 's/.*hash factor: *\([0-9.e+]*\).*/\1/p' "${out}" | tail -1)), not exhaustive"
      fi
    else
      detail="${errors} errors or an incomplete search"
    fi
  else
    if [ "${errors}" -ge 1 ] && [ -s "${dir}/map.pml.trail" ]; then
      verdict="ok"
      detail="counterexample found, as it must be"
    else
      detail="no counterexample: this variant should have failed"
    fi
  fi
  printf '%-30s %-4s %s states, %s s: %s\n' "${name}" "${verdict}" "${states:-?}" "${seconds}" "${detail}"
  if [ "${verdict}" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  if [ "${verdict}" != ok ]; then
    sed 's/^/    | /' "${out}" | tail -40
  fi
  if [ "${expect}" = fail ] && [ -s "${dir}/map.pml.trail" ]; then
    # Replay: the model's printf lines tell the story; then the failed assertion.
    # shellcheck disable=SC2086
    (cd "${dir}" && spin ${defines} -t map.pml 2>&1) |
      grep -E '^\s*\[p[0-9]\]|assertion violated|text of failed|trail ends' |
      sed -E 's/^\s+/    /' | head -60
  fi
done

echo "model: ${passed} passed, ${failed} failed"
[ "${failed}" = 0 ]
