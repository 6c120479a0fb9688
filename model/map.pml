/*
 * Promela model of LockFreeMap's bucket state machine and growth protocol
 * (include/lock_free_map/lock_free_map.hpp, detail/narrow_layout.hpp; with -DWIDE,
 * detail/wide_layout.hpp). Names follow
 * the code.
 *
 * Two user processes run NOPS operations each, every one chosen
 * nondeterministically among insert / find / update / erase and a key, while
 * one growth moves the capacity-1 table into a capacity-2 table (with
 * -DGROWTHS=2, a second one follows, started by a user's insert or by the
 * first growth's migration thread). A third process is the migration thread
 * that start_resize starts. A growth completes when the last chain is counted
 * (chains_migrated) or when the migration thread's pass has marked every
 * chain, whichever comes first; a CAS on `completion` elects one completer.
 * Every atomic access of the code is one atomic step of the model (a d_step);
 * what a thread keeps privately is in locals. Where the model joins two
 * adjacent accesses of the code into one step, a comment says why no
 * interleaving is lost.
 *
 * A bucket is two words, as in the code. The key word holds the key, CLAIMED,
 * MIGRATED and the next index (NIL, a node, FROZEN_TAIL); the value word holds
 * the payload, the state (PENDING, LIVE, DELETED, REKEYING, FREE), FROZEN and
 * the generation. A CAS on one part of a word fails when any other part of it
 * changed, exactly as in the code, because the model compares whole words.
 *
 * Ownership (owned_by): an unclaimed node and a FREE node belong to no key; a
 * REKEYING node whose payload is K belongs to K once its key part is K, and to
 * no key before; any other claimed node belongs to its key part. Invariant A:
 * a chain never holds two nodes with one owner, so the first node a walk
 * meets that the key owns decides.
 *
 * Re-keying (try_rekey): an insert of K whose walk reached the tail (next NIL)
 * without meeting a node owned by K may take that tail if it is DELETED (a
 * tombstone of another key: one of K would be K's node), unfrozen, and below
 * the last generation (may_rekey): (1) CAS the value word to REKEYING(K), same
 * generation; (2) CAS the key word, expecting the word read before (1), to the
 * same word with key K: it fails once the node has a next; (3) if (2)
 * succeeded, the node is K's and K is absent: the walk stops at it and the
 * insert publishes it, CAS REKEYING(K) gen g -> LIVE(value) gen g + 1 (the
 * insert's linearization point), as does any insert of K that meets it; if
 * (2) failed, the re-keyer frees it, CAS REKEYING(K) gen g -> FREE gen g + 1
 * (a FREE node always has a next, so it is never a tail and never re-keyed
 * again). Each CAS is its own step. A node of the last generation (LASTGEN)
 * is never re-keyed, so generations never wrap (asserted at each CAS that
 * moves one on); that, and the bounded operations, keep the search finite
 * without any bound on re-keys.
 *
 * Checking. `ghost[k]` is the abstract map (0 = absent). Each insert, update
 * or erase that changes the map does so by one successful CAS; in the same
 * atomic step the model asserts that the ghost agrees with the result (insert:
 * was absent; update/erase: held exactly the value the CAS replaced), updates
 * the ghost, and checks the abstraction: the chain that owns the keys (the old
 * chain until it is marked migrated, the new table's chain after) holds at
 * most one node owned by each key, at most one live, with the ghost's value.
 * Every step of a re-key checks the abstraction too (steps 1, 2 and the free
 * change no key's abstract value; the publish is an insert's CAS as above).
 * Operations that return without changing the map
 * (find, an insert that finds the key, an update or erase that does not find
 * it) are checked against their whole interval: `seen[id]` gathers every
 * abstract value the key had between the call and the return, and the result
 * must be one of them (for a find: the very value; for a failed insert: some
 * moment with the key present; for a failed update/erase: some moment with it
 * absent).
 *
 * Variants, each breaking one rule on purpose; check.sh expects each of them
 * to fail:
 *   -DSKIP_GATE          writers do not migrate the key's old chain before
 *                        writing the key on the new table
 *   -DTWO_STEP_CLAIM     an empty head is claimed first and its key stored by
 *                        a second write
 *   -DCOPY_SKIPS_DELETED a copier treats a DELETED node of its key in the
 *                        target as "not copied yet" and copies again (revives
 *                        it, as a user insert would)
 *   -DNO_PUBLISHED_WAIT  the migration thread does not wait for `published`
 *   -DNO_COMPLETION_CAS  every process that finds the old chains all marked
 *                        completes the growth, not only the one that wins the
 *                        CAS on `completion`
 *   -DREKEY_ANY_DEAD     an insert re-keys any dead node its walk meets, not
 *                        only the tail
 *   -DUNCHECKED_READ     readers load the key word and then the value word
 *                        once each, without the generation check of read_node
 *   -DLATE_COPY_LINKS    a copier that finds no node of its key links one
 *                        without checking its old head's migrated mark
 *   -DPUBLISH_WITHOUT_STEP2  a re-keyer whose key word CAS (2) failed publishes
 *                        the node live anyway, instead of freeing it
 *   -DREKEY_LAST_GEN     try_rekey ignores may_rekey: a node of the last
 *                        generation is re-keyed too
 *   -DAPPEND_BEHIND_OWN_REKEY  an insert appends behind a tail that holds its
 *                        own key's bits while it is re-keyed to another key,
 *                        instead of ending that re-key first
 * Broken variants of the wide layout (with -DWIDE, below):
 *   -DWIDE_UNCHECKED_READ  read_node takes the words after one round of loads
 *                        (meta, key pair, value, meta) without comparing the
 *                        generations of the two metas
 *   -DREVIVED_KEEPS_GEN  revived (pending or deleted -> live) keeps the
 *                        generation, as in the narrow layout
 *   -DKEY_FIRST          every load of a key pair reads the key, then the link
 *   -DWITH_VALUE_KEEPS_GEN  with_value (an update) keeps the generation. This
 *                        one verifies (see model/README.md): it is not a fault
 * Reachability (each must fail too, which shows the searched space contains
 * the event): -DREACH_REKEY (a re-keyed node is published for its new key),
 * -DREACH_FREE (a re-key loses the tail to an append and frees the node),
 * -DREACH_PUBLISH_LOST (an insert's publishing CAS on a re-keyed node fails
 * on an unfrozen word: another insert of the key published it first),
 * -DREACH_LAST_GEN (a dead tail of the last generation is refused, so the
 * insert appends), -DREACH_LATE_COPY (a copier stops at the old head's mark),
 * and for the wide layout -DREACH_READ_RETRY (read_node meets two generations
 * and reads again), -DREACH_TORN_CLAIM (a key pair read whose link is
 * unclaimed and whose key a claim stored after the link load).
 *
 * Shrinking: -DSHRINK makes the first growth a shrink (capacity 2 to 1; see
 * "shrinking" below), -DSHRINK_TO_FIT lets an insert start it too.
 *
 * Size knobs: -DNOPS=n operations per user (default 2; -DNOPS0, -DNOPS1 per
 * user), -DNK=n keys (2 or 3), -DGEN_BITS=n bits of generation (default 2:
 * generations 0 .. 3; 3 with -DWIDE), -DNO_REKEY (no insert re-keys: for
 * bounds that cannot reach a re-key anyway, where read_node is then one
 * step), -DNUSERS=3 (a third user, -DNOPS2 operations), -DSCRIPT_REKEY_APPEND
 * (fixed operations instead of chosen ones: user 0 inserts key 1, erases it
 * and inserts it again, every other user inserts key 2),
 * -DSCRIPT_REKEY_AWAY_AND_BACK (fixed operations: user 0 inserts key 1,
 * erases it and inserts it again, user 1 inserts key 2 and erases it, user 2
 * inserts key 1), -DNO_GROWTH (no insert starts a growth).
 *
 * WIDE. -DWIDE models the wide layout (detail/wide_layout.hpp), in which each
 * word is a pair of 64-bit words: the key word a link (CLAIMED, MIGRATED,
 * next) and the key, the value word a meta (state, FROZEN, generation) and the
 * value. A pair changes only by one 16-byte CAS (here still one step that
 * compares and writes the whole variable) or by a fetch_or on its control
 * word (MIGRATED, FROZEN), but is read one 8-byte word at a time:
 *  - every load of a key word is two steps, the link, then the key
 *    (load_key_word, KeyCell::load): the key part is of a later moment than
 *    the link part. Loads of which only the link is used (the migrated checks)
 *    stay one step: the key load after them returns nothing that is used and
 *    changes nothing, so leaving it out loses no interleaving;
 *  - read_node loads meta, the key pair, the value, meta again, and retries
 *    unless the two metas show one generation (the copy loop reads each node
 *    so too);
 *  - every CAS of a value word moves the generation on (revived, with_value,
 *    deleted, rekeying, published, freed), and each asserts that it does not
 *    wrap (NO_WRAP). The code's 60 bits do not wrap in practice; the model's
 *    GEN_BITS must not at its bounds, and check.sh shows that two bits wrap
 *    (reach-wide-WRAP), so the assertion is live. may_rekey refuses a node of
 *    a generation less than two below the last, as the code's does, since a
 *    re-key now takes two generations;
 *  - key 1 is stored as key bits 0, which are also the key bits of an empty
 *    head, as the code's key 0 is; so a torn read of an empty head names a
 *    key that operations look for.
 * A find that reads a live word reports it found (`act`), and its value must
 * be one the key had: a live payload 0 (a pending head's, paired with a live
 * meta) is never written and fails that check.
 *
 * READS. Where the code loads several words one after another and only then
 * acts, the model may load them in one step, when the later load can be
 * moved back to the earlier one without changing what it returns:
 *  - active_table() loads new_table, then table: with one growth, table
 *    changes only when new_table becomes empty again, so both loads agree with
 *    a single instant;
 *  - t->source after active_table(): table 0 has no source at all, and for
 *    table 1 the value of t cannot change in between;
 *  - the old head's migrated mark after t->source: source is cleared only after
 *    the mark is set, so (source set, not marked) at the second load means the
 *    same at the first.
 * read_node itself is three steps (value, key, value, retried while the
 * generations differ) wherever a node may be re-keyed: every walk of a chain
 * that is not yet frozen (one step with -DNO_REKEY, see read_node). The copy
 * loop of migrate_chain reads the old chain after freeze_chain has returned: every value word is frozen (final) and no
 * key part can change any more (a key part changes only by step (2) of a
 * re-key, whose CAS expects next NIL, and every node of a frozen chain has a
 * next or FROZEN_TAIL), so there the two words are one step per node.
 */

#ifndef NOPS
#define NOPS 2
#endif
#ifndef NOPS0
#define NOPS0 NOPS
#endif
#ifndef NOPS1
#define NOPS1 NOPS
#endif
#ifndef NUSERS
#define NUSERS 2
#endif
#ifndef NOPS2
#define NOPS2 NOPS
#endif
#ifndef NK
#define NK 2
#endif
#ifndef GEN_BITS
#ifdef WIDE
#define GEN_BITS 3
#else
#define GEN_BITS 2
#endif
#endif

/* ---- bucket words ------------------------------------------------------------ */
/* key word: key (bits 0-1) | CLAIMED | MIGRATED | next index (bits 4-8).
 * An empty head is 0; a frozen empty head is unclaimed with next FROZEN_TAIL. */
#define KMASK        3
#define CLAIMED      4
#define MIGRATED     8
#define NEXT_SHIFT   4
#define NIL          0
#define FROZEN_TAIL  31
#define FROZEN_EMPTY (FROZEN_TAIL << NEXT_SHIFT)
/* value word: payload (bits 0-2; the key being given while REKEYING) | state
 * (bits 3-5) | FROZEN | generation (GEN_BITS bits from bit 7) */
#define VMASK        7
#define STMASK       56
#define PENDING      0
#define LIVE         8
#define DELETED      16
#define REKEYING     24
#define FREE         32
#define FROZEN       64
#define GEN_SHIFT    7
#define GEN_ONE      128
#define LASTGEN      ((1 << GEN_BITS) - 1)     /* the last generation the word holds */
#define GENMASK      (LASTGEN << GEN_SHIFT)

/* KB(k): the key bits of model key k, as its key word and a REKEYING payload
 * hold them; KEY(kw): the model key whose bits the key word holds (meaningful
 * only under CLAIMED). In the wide variant key 1 is stored as 0, the key bits
 * of an empty head, as the code's key 0 is: a torn read of an empty head then
 * names a key that operations look for. */
#ifdef WIDE
#define KB(k)             ((k) - 1)
#define KEY(kw)           (((kw) & KMASK) + 1)
#else
#define KB(k)             (k)
#define KEY(kw)           ((kw) & KMASK)
#endif
#define KBITS(kw)         ((kw) & KMASK)
#define LINK(kw)          ((kw) & ~KMASK)        /* the wide layout's link word */
#define META(vw)          ((vw) & ~VMASK)        /* the wide layout's meta word */
#define NEXT(kw)          (((kw) >> NEXT_SHIFT) & 31)
#define WITH_NEXT(kw, n)  (((kw) & 15) | ((n) << NEXT_SHIFT))
#define WITH_KEY(kw, kk)  (((kw) & ~KMASK) | KB(kk))
#define CLAIMED_BY(kk)    (CLAIMED | KB(kk))
#define ST(vw)            ((vw) & STMASK)
#define VAL(vw)           ((vw) & VMASK)
#define GEN(vw)           (((vw) & GENMASK) >> GEN_SHIFT)
#define NEXTGEN(vw)       (((vw) & GENMASK) + GEN_ONE)
/* The value word CASes (Layout::revived, with_value, deleted, rekeying,
 * published, freed). The narrow layout moves the generation on only when a
 * re-key ends (published, freed); the wide one at every CAS of the value
 * pair, so that two loads of meta of one generation bracket its value. */
#ifdef WIDE
#ifdef REVIVED_KEEPS_GEN
#define REVIVED(vw, vv)   (((vw) & GENMASK) | LIVE | (vv))
#else
#define REVIVED(vw, vv)   (NEXTGEN(vw) | LIVE | (vv))
#endif
#ifdef WITH_VALUE_KEEPS_GEN
#define WITH_VALUE(vw, vv) (((vw) & ~VMASK) | (vv))
#else
#define WITH_VALUE(vw, vv) (NEXTGEN(vw) | ST(vw) | (vv))
#endif
#define DELETED_OF(vw)    (NEXTGEN(vw) | DELETED | VAL(vw))
#define REKEYING_OF(vw, kk) (NEXTGEN(vw) | REKEYING | KB(kk))
#define FREED(vw)         (NEXTGEN(vw) | FREE | VAL(vw))
/* every value CAS moves the generation on: none may wrap (the code's 60 bits
 * do not in practice; the model's few must not at its bounds) */
#define NO_WRAP(vw)       assert(GEN(vw) < LASTGEN)
#else
#define REVIVED(vw, vv)   (((vw) & GENMASK) | LIVE | (vv))
#define WITH_VALUE(vw, vv) (((vw) & ~VMASK) | (vv))
#define DELETED_OF(vw)    (((vw) & ~STMASK) | DELETED)
#define REKEYING_OF(vw, kk) (((vw) & GENMASK) | REKEYING | KB(kk))
#define FREED(vw)         (NEXTGEN(vw) | FREE)
#define NO_WRAP(vw)       skip                   /* the generation stays */
#endif
/* Layout::published: a REKEYING word one generation on */
#define PUBLISHED(vw, vv) (NEXTGEN(vw) | LIVE | (vv))
/* Layout::may_rekey: narrow, below the last generation; wide, two below it,
 * since a re-key takes two generations there (rekeying, published or freed) */
#ifdef REKEY_LAST_GEN
#define MAY_REKEY(vw)     true
#elif defined(WIDE)
#define MAY_REKEY(vw)     (GEN(vw) + 2 <= LASTGEN)
#else
#define MAY_REKEY(vw)     (GEN(vw) < LASTGEN)
#endif
/* owned_by: the key that owns a node whose words (kw, vw) were read as one; 0 = none */
#define OWNER(kw, vw)     (((kw) & CLAIMED) == 0 -> 0 : \
                           (ST(vw) == FREE -> 0 : \
                           (ST(vw) == REKEYING -> (VAL(vw) == KBITS(kw) -> KEY(kw) : 0) : KEY(kw))))
/* a REKEYING word's payload is the key bits of kk */
#define REKEYING_TO(vw, kk) (VAL(vw) == KB(kk))
#define BIT(x)            (1 << (x))

/* ---- tables ------------------------------------------------------------------ */
/* Table t has capacity 2^t; growth g fills table g from table g - 1. The heads of
 * table t are at BASE(t) .. BASE(t) + CAP(t) - 1 (table 0: 0; table 1: 1, 2;
 * table 2: 3 .. 6); hash(k, c) = k % c. Overflow nodes follow the heads. */
#ifndef GROWTHS
#define GROWTHS      1
#endif
#ifdef SHRINK
/* ---- shrinking (-DSHRINK) ------------------------------------------------------
 * The first growth is a shrink: table 0 has capacity 2, table 1 capacity 1, so
 * the two chains of keys 1 and 2 (heads 1 and 0) are copied into one; with
 * -DGROWTHS=2 table 2 has capacity 2 again (heads 3, 4), a growth started by an
 * insert or by the shrink's follow-up, racing what still works on the shrink.
 * The shrink is started by an erase that took effect (check_shrink after it),
 * with -DSHRINK_TO_FIT also by a shrink_to_fit() call before an insert (so an
 * entry can be live when the shrink starts: a larger space); the growth back
 * by an insert or the follow-up; all abstracted like the growth check. */
#define CAP(t)       ((t) == 1 -> 1 : 2)
#define BASE(t)      ((t) == 0 -> 0 : ((t) == 1 -> 2 : 3))
#if GROWTHS >= 2
#define NHEADS       5
#else
#define NHEADS       3
#endif
#else  /* growths only: table t has capacity 2^t */
#define CAP(t)       (1 << (t))
#define BASE(t)      (CAP(t) - 1)
#if GROWTHS >= 2
#define NHEADS       7
#else
#define NHEADS       3
#endif
#endif  /* SHRINK */
#define HEAD(t, k)   (BASE(t) + ((k) % CAP(t)))
#define POOL         (4 * NOPS + NK * GROWTHS)
#define NB           (NHEADS + POOL)
#define NONE         9

short key_word[NB];
short value_word[NB];
byte pool_next = NHEADS;   /* next unused node; a node is private until its CAS links it */

byte table = 0;            /* the current table */
byte new_table = NONE;     /* the target while a growth runs */
/* per table t >= 1, as the target of growth t: */
bit  source[GROWTHS + 1];           /* `source` set: table t is filled from table t - 1 */
bit  published[GROWTHS + 1];
byte next_stride[GROWTHS + 1];      /* stride cursor; any value >= the source capacity acts alike */
byte chains_migrated[GROWTHS + 1];
byte completion[GROWTHS + 1];       /* 0 copying, 1 completing, 2 completed */
bit  mig_go[GROWTHS + 1];           /* its migration thread has been started */
bit  mig_done[GROWTHS + 1];
byte count;
bit  resize_mutex;
byte done_users;

/* ---- ghost state ------------------------------------------------------------- */
byte ghost[NK + 1];        /* abstract value of each key, 0 = absent */
byte op_key[NUSERS];       /* key of user i's operation in flight, 0 = none */
byte seen[NUSERS];         /* BIT(v) for each abstract value of that key during it */

hidden byte h_m, h_k, h_live, h_val, h_tot, h_t, h_nodes, h_nx;

#define OP_INSERT 1
#define OP_FIND   2
#define OP_UPDATE 3
#define OP_ERASE  4

/* insert_into / modify_in outcomes (R_NONE: not decided yet) */
#define R_NONE    0
#define R_DONE    1
#define R_NOTDONE 2
#define R_RETRY   3

#define A_NEXT 0
#define A_KEY  1

/* Reachability probes: with -DREACH_x the event x fails an assertion, so that a
 * trail shows the bounds reach it. */
#ifdef REACH_REKEY
#define PROBE_REKEY assert(false)
#else
#define PROBE_REKEY skip
#endif
#ifdef REACH_FREE
#define PROBE_FREE assert(false)
#else
#define PROBE_FREE skip
#endif
#ifdef REACH_LATE_COPY
#define PROBE_LATE_COPY assert(false)
#else
#define PROBE_LATE_COPY skip
#endif
#ifdef REACH_PUBLISH_LOST
#define PROBE_PUBLISH_LOST assert(false)
#else
#define PROBE_PUBLISH_LOST skip
#endif
#ifdef REACH_LAST_GEN
#define PROBE_LAST_GEN assert(false)
#else
#define PROBE_LAST_GEN skip
#endif
#ifdef REACH_READ_RETRY
#define PROBE_READ_RETRY assert(false)
#else
#define PROBE_READ_RETRY skip
#endif
/* a key pair read across a claim: an unclaimed link and the claim's key, or
 * (-DKEY_FIRST) an empty head's key bits and the claimed link of another key */
#if defined(REACH_TORN_CLAIM) && defined(KEY_FIRST)
#define PROBE_TORN_CLAIM(N, W) assert(!(KBITS(W) == 0 && (key_word[N] & CLAIMED) && KBITS(key_word[N]) != 0))
#elif defined(REACH_TORN_CLAIM)
#define PROBE_TORN_CLAIM(N, W) assert(!(LINK(W) == 0 && KBITS(key_word[N]) != 0))
#else
#define PROBE_TORN_CLAIM(N, W) skip
#endif

/* Abstraction check, inside a d_step. -DNO_ABS_CHECK keeps only the checks of
 * results and of the final state (to see how a broken variant fails for a user). */
#ifdef NO_ABS_CHECK
inline abs_check() { skip }
inline final_abs_check() {
#else
#define final_abs_check abs_check
inline abs_check() {
#endif
  h_k = 1; h_tot = 0;
  do
  :: h_k <= NK ->
     /* the owner of the key: table t until the key's chain in t is marked */
     h_t = 0;
     do
     :: h_t < GROWTHS && (key_word[HEAD(h_t, h_k)] & MIGRATED) -> h_t++
     :: else -> break
     od;
     h_m = HEAD(h_t, h_k); h_live = 0; h_val = 0; h_nodes = 0;
     do
     :: if
        :: OWNER(key_word[h_m], value_word[h_m]) == h_k ->
           h_nodes++;
           if :: ST(value_word[h_m]) == LIVE -> h_live++; h_val = VAL(value_word[h_m]) :: else fi
        :: else
        fi;
        h_nx = NEXT(key_word[h_m]);
        if :: h_nx == NIL || h_nx == FROZEN_TAIL -> break :: else -> h_m = h_nx fi
     od;
     assert(h_nodes <= 1);         /* invariant A: one node per owner in a chain */
     assert(h_live <= 1);          /* at most one live entry per key */
     assert(h_val == ghost[h_k]);  /* no lost or resurrected write */
     if :: h_val != 0 -> h_tot++ :: else fi;
     h_k++
  :: else -> break
  od;
  assert(count >= h_tot);          /* count never below the live entries */
  h_k = 0; h_m = 0; h_live = 0; h_val = 0; h_tot = 0; h_t = 0; h_nodes = 0; h_nx = 0
}

/* The abstract value of key kk changes; operations in flight on kk may see it. */
inline set_ghost(kk, val) {
  ghost[kk] = val;
  if :: op_key[0] == kk -> seen[0] = seen[0] | BIT(val) :: else fi;
  if :: op_key[1] == kk -> seen[1] = seen[1] | BIT(val) :: else fi
#if NUSERS >= 3
  ; if :: op_key[2] == kk -> seen[2] = seen[2] | BIT(val) :: else fi
#endif
}

/* The key word of bucket N into W. Narrow: one load. Wide (KeyCell::load):
 * the link word, then the key, each its own step, so the key part is that of
 * a later moment than the link part. With -DKEY_FIRST (broken) the key is
 * loaded first. */
#ifdef KEY_FIRST
#define KEY_LOAD_1(N)     KBITS(key_word[N])
#define KEY_LOAD_2(N, W)  (LINK(key_word[N]) | (W))
#else
#define KEY_LOAD_1(N)     LINK(key_word[N])
#define KEY_LOAD_2(N, W)  ((W) | KBITS(key_word[N]))
#endif
inline load_key_word(N, W) {
#ifndef WIDE
  d_step { W = key_word[N] }
#else
  d_step { W = KEY_LOAD_1(N) }
  d_step { W = KEY_LOAD_2(N, W) }
#endif
}

/* read_node(N) -> (W, V): the key word read between two loads of the value
 * word that show one generation; (W, V) is the key word and the second value.
 * RD is scratch. */
inline read_node(N, W, V, RD) {
#ifdef WIDE
  /* load_meta, the key pair (link, key), the value, meta again; again from
   * that meta while the two metas show different generations. Between the
   * steps V holds the first meta and then also the value loaded. The first
   * meta load and the link load are one step: of the first meta only its
   * generation is used, and the generation only grows, so if it changed
   * between the two loads the read retries anyway, and if not, the load
   * returned what it would at the link load. */
#ifdef NO_REKEY
  /* No re-keys: a claimed key part never changes, so the key load returns
   * what it would at the link load (and an unclaimed head's key is not
   * looked at): the pair in one step */
  d_step { V = META(value_word[N]); W = key_word[N] }
#else
  d_step { V = META(value_word[N]); W = KEY_LOAD_1(N) }
#endif
  do
  ::
#ifndef NO_REKEY
     d_step { PROBE_TORN_CLAIM(N, W); W = KEY_LOAD_2(N, W) }
#endif
     d_step { V = META(V) | VAL(value_word[N]) }
     d_step { RD = (GEN(value_word[N]) == GEN(V)); V = META(value_word[N]) | VAL(V) }
#ifdef WIDE_UNCHECKED_READ
     break                                        /* broken: no generation check */
#else
     if
     :: RD -> break
#ifdef NO_REKEY
     :: else -> d_step { PROBE_READ_RETRY; W = key_word[N] }
#else
     :: else -> d_step { PROBE_READ_RETRY; W = KEY_LOAD_1(N) }
#endif
     fi
#endif
  od;
  RD = 0
#elif defined(NO_REKEY)
  /* No re-keys: a key part never changes once claimed and no node is FREE or
   * REKEYING, so whether the key owns the node depends on the key part alone;
   * the walk then uses only the value word (owned) or only the next part (not
   * owned), and the three loads return what one load of both words returns,
   * at the second value load or at the key load. One step. */
  d_step { W = key_word[N]; V = value_word[N] }
#elif defined(UNCHECKED_READ)
  d_step { W = key_word[N] }
  d_step { V = value_word[N] }
#else
  d_step { V = value_word[N] }
  do
  :: d_step { W = key_word[N] }
     d_step { RD = (GEN(value_word[N]) == GEN(V)); V = value_word[N] }
     if :: RD -> RD = 0; break :: else fi
  od
#endif
}

/* end_rekey_of_own_tail(tail CUR read as (W, V), key KK): a tail whose key
 * part is KK but which is REKEYING to another key (step 2 not done) must not
 * be appended behind: re-keys away and back could restore the very key word
 * read, with the node KK's by then. The insert frees it (CAS V -> FREE, one
 * generation on), re-reads it and sets ACT = 1 (look again); else ACT = 0.
 * -DAPPEND_BEHIND_OWN_REKEY leaves the step out. */
inline end_rekey_of_own_tail(CUR, W, V, KK, ACT, RD) {
  ACT = 0;
#ifndef APPEND_BEHIND_OWN_REKEY
  if
  :: (W & CLAIMED) && KEY(W) == KK && ST(V) == REKEYING && !(V & FROZEN) ->
     ACT = 1;
     d_step {
       if
       :: value_word[CUR] == V ->
          assert(GEN(V) < LASTGEN);             /* the generation never wraps */
          value_word[CUR] = FREED(V);
          printf("[p%d] ends the re-key of tail %d, which holds its key %d: freed\n", _pid, CUR, KK);
          abs_check()
       :: else
       fi
     }
     RD = 0;
     read_node(CUR, W, V, RD)
  :: else
  fi
#endif
}

/* try_rekey(node CUR read as (W, V), key KK, value VV): ACT = 1 if it took
 * the node or lost a race on it (the view is re-read: look again), 0 if the
 * node cannot be re-keyed (append behind it). Only an unfrozen DELETED node
 * below the last generation is taken; the walk did not stop at it, so it is
 * another key's. RD is scratch; RES is set only by -DPUBLISH_WITHOUT_STEP2. */
inline try_rekey(CUR, W, V, KK, VV, ACT, RES, RD) {
  ACT = 0;
  if
  :: ST(V) == DELETED && !(V & FROZEN) && MAY_REKEY(V) ->
     assert(KEY(W) != KK);
     ACT = 1;
     d_step {                                   /* 1. value word -> REKEYING(KK) */
       if
       :: value_word[CUR] == V ->
          NO_WRAP(V);
          value_word[CUR] = REKEYING_OF(V, KK); RD = 1;
          printf("[p%d] re-key 1: bucket %d re-keying to key %d (was key %d)\n", _pid, CUR, KK, KEY(W));
          abs_check()
       :: else -> RD = 0
       fi
     }
     if
     :: RD == 1 ->
        d_step {                                /* 2. key word takes KK while still the tail */
          if
          :: key_word[CUR] == W ->
             key_word[CUR] = WITH_KEY(W, KK); RD = 2;
             printf("[p%d] re-key 2: bucket %d holds key %d\n", _pid, CUR, KK);
             abs_check()
          :: else ->
             printf("[p%d] re-key 2 fails: bucket %d is no longer the tail\n", _pid, CUR)
          fi
        }
        /* 3. if (2) succeeded, the walk now stops at the node as the key's,
         * and insert_into publishes it; else free it (fails harmlessly if a
         * growth froze the word meanwhile) */
        if
        :: RD == 2 -> skip
        :: else ->
#ifdef PUBLISH_WITHOUT_STEP2
           count++;
           d_step {
             if
             :: value_word[CUR] == REKEYING_OF(V, KK) ->
                assert(GEN(REKEYING_OF(V, KK)) < LASTGEN);   /* the generation never wraps */
                value_word[CUR] = PUBLISHED(REKEYING_OF(V, KK), VV); RES = R_DONE;
                printf("[p%d] publishes bucket %d live without its key (key %d, value %d)\n", _pid, CUR, KK, VV);
                assert(ghost[KK] == 0); set_ghost(KK, VV); abs_check()
             :: else
             fi
           }
           if :: RES != R_DONE -> count-- :: else fi
#else
           d_step {
             if
             :: value_word[CUR] == REKEYING_OF(V, KK) ->
                assert(GEN(REKEYING_OF(V, KK)) < LASTGEN);   /* the generation never wraps */
                value_word[CUR] = FREED(REKEYING_OF(V, KK));
                printf("[p%d] frees bucket %d, generation %d\n", _pid, CUR, GEN(REKEYING_OF(V, KK)) + 1);
                PROBE_FREE;
                abs_check()
             :: else
             fi
           }
#endif
        fi
     :: else
     fi;
     RD = 0;
     read_node(CUR, W, V, RD)
  :: ST(V) == DELETED && !(V & FROZEN) && !MAY_REKEY(V) ->
     printf("[p%d] bucket %d is of the last generation: not re-keyed\n", _pid, CUR);
     PROBE_LAST_GEN
  :: else
  fi
}

/*
 * insert_into(table TT, key KK, value VV, as_copier COP, old head OLDH) -> RES:
 * Chain::walk with Chain::insert (COP 0) or migrate_entry (COP 1, copying from the
 * old chain of head OLDH). CUR, W, V, AFTER, ACT, G, RD are the caller's
 * scratch locals. A user insert reserves `count` before each publishing CAS
 * and releases it if the CAS fails.
 */
inline insert_into(TT, KK, VV, COP, OLDH, CUR, W, V, AFTER, ACT, RES, G, RD) {
  CUR = HEAD(TT, KK);
  RES = R_NONE;
  /* key_word.load(), then CAS 0 -> claimed(key) if it was 0. Joined: the load
   * only decides whether to try the CAS, and a CAS that finds the word
   * non-zero changes nothing, as the skipped CAS would. In the wide layout
   * the load is two (link, then key; key first with -DKEY_FIRST): the first
   * is a step of its own, the second is joined with the CAS it decides. */
#ifdef WIDE
#ifdef KEY_FIRST
  d_step { ACT = (KBITS(key_word[CUR]) == 0) }
#else
  d_step { ACT = (LINK(key_word[CUR]) == 0) }
#endif
#endif
  d_step {
    if
#ifdef WIDE
    :: ACT && key_word[CUR] == 0 ->
#else
    :: key_word[CUR] == 0 ->
#endif
#ifdef TWO_STEP_CLAIM
       key_word[CUR] = CLAIMED; ACT = 1;
#else
       key_word[CUR] = CLAIMED_BY(KK);
#endif
       printf("[p%d] claimed head %d for key %d (table %d)\n", _pid, CUR, KK, TT)
    :: else
#ifdef WIDE
       ; ACT = 0
#endif
    fi
#if defined(WIDE) && !defined(TWO_STEP_CLAIM)
    ; ACT = 0
#endif
  }
#ifdef TWO_STEP_CLAIM
  if
  :: ACT == 1 ->
     d_step {
       key_word[CUR] = key_word[CUR] | KK; ACT = 0;
       printf("[p%d] stored key %d into claimed head %d\n", _pid, KK, CUR)
     }
  :: else
  fi;
#endif
  read_node(CUR, W, V, RD);
  do
  :: RES != R_NONE -> break
  :: else ->
     if
     :: OWNER(W, V) == KK ->
        /* the key's node: Chain::insert or migrate_entry decide on its word V */
        G = GEN(V);
        do
        :: COP ->
           /* migrate_entry: only a pending head is completed with the copy */
           if
#ifdef COPY_SKIPS_DELETED
           :: !(V & FROZEN) && (ST(V) == PENDING || ST(V) == DELETED) ->
#else
           :: !(V & FROZEN) && ST(V) == PENDING ->
#endif
              d_step {
                if
                :: value_word[CUR] == V ->
                   NO_WRAP(V);
                   value_word[CUR] = REVIVED(V, VV); RES = R_DONE;
                   printf("[p%d] bucket %d %d -> live, copy (key %d, value %d)\n", _pid, CUR, ST(V), KK, VV)
                :: else -> V = value_word[CUR]
                fi
              }
              if :: RES == R_DONE -> break :: else fi
           :: else -> RES = R_DONE; break        /* copied already (live, deleted, frozen) */
           fi
        :: !COP ->
           if
           :: (V & FROZEN) || GEN(V) != G -> RES = R_RETRY; break   /* frozen, or changed hands */
           :: else
           fi;
           if
           :: ST(V) == FREE -> RES = R_RETRY; break   /* freed under the call: nobody's */
           :: ST(V) == REKEYING && !REKEYING_TO(V, KK) ->
              RES = R_RETRY; break                 /* being re-keyed to another key */
           :: ST(V) == REKEYING && REKEYING_TO(V, KK) ->
              /* re-keyed to KK (owned_by), not yet published: the key is
               * absent; publish it live, one generation on */
              count++;                               /* reserve before publishing */
              d_step {
                if
                :: value_word[CUR] == V ->
                   assert(GEN(V) < LASTGEN);        /* the generation never wraps */
                   value_word[CUR] = PUBLISHED(V, VV); RES = R_DONE;
                   printf("[p%d] publishes re-keyed bucket %d live (key %d, value %d), generation %d\n",
                          _pid, CUR, KK, VV, GEN(V) + 1);
                   PROBE_REKEY;
                   assert(ghost[KK] == 0); set_ghost(KK, VV); abs_check()
                :: else -> V = value_word[CUR]
                fi
              }
              if
              :: RES == R_DONE -> break
              :: else ->
                 /* published by another insert of KK, or frozen: one
                  * generation on, the node is still KK's */
                 count--; G++;
                 if :: !(V & FROZEN) -> PROBE_PUBLISH_LOST :: else fi
              fi
           :: ST(V) == LIVE -> RES = R_NOTDONE; break
           :: else ->
              /* PENDING or DELETED: the key's only node (invariant A); the key
               * is absent and the node is revived */
              count++;                               /* reserve before publishing */
              d_step {
                if
                :: value_word[CUR] == V ->
                   NO_WRAP(V);
                   value_word[CUR] = REVIVED(V, VV); RES = R_DONE;
                   printf("[p%d] bucket %d %d -> live (key %d, value %d)   (0 pending, 16 deleted)\n", _pid, CUR, ST(V), KK, VV);
                   assert(ghost[KK] == 0); set_ghost(KK, VV); abs_check()
                :: else -> V = value_word[CUR]
                fi
              }
              if :: RES == R_DONE -> break :: else -> count-- fi
           fi
        od;
        G = 0
     :: else ->
        AFTER = NEXT(W); ACT = 0;
#if defined(REKEY_ANY_DEAD) && !defined(NO_REKEY)
        if
        :: !COP && AFTER != NIL && AFTER != FROZEN_TAIL -> try_rekey(CUR, W, V, KK, VV, ACT, RES, RD)
        :: else
        fi;
#endif
        if
        :: ACT == 1 -> ACT = 0                   /* re-keyed or lost a race: look again */
        :: ACT == 0 && AFTER == FROZEN_TAIL -> RES = (COP -> R_DONE : R_RETRY)
        :: ACT == 0 && AFTER != NIL && AFTER != FROZEN_TAIL -> CUR = AFTER; read_node(CUR, W, V, RD)
        :: ACT == 0 && AFTER == NIL ->
           /* CUR is the tail, and no node of the chain is the key's */
           if
           :: !COP ->
#ifndef NO_REKEY
              end_rekey_of_own_tail(CUR, W, V, KK, ACT, RD);
              if
              :: ACT == 0 -> try_rekey(CUR, W, V, KK, VV, ACT, RES, RD)
              :: else
              fi
#else
              skip
#endif
           :: else ->
#ifndef LATE_COPY_LINKS
              d_step {
                if
                :: key_word[OLDH] & MIGRATED ->
                   RES = R_DONE;                 /* the chain was copied: link nothing */
                   printf("[p%d] late copier of key %d: old head %d is marked, links nothing\n", _pid, KK, OLDH);
                   PROBE_LATE_COPY
                :: else
                fi
              }
#else
              skip
#endif
           fi;
           if
           :: ACT == 1 -> ACT = 0                /* view re-read: look again */
           :: ACT == 0 && RES == R_NONE ->
              if :: !COP -> count++ :: else fi;    /* reserve before publishing */
              d_step {
                if
                :: key_word[CUR] == W ->           /* link a filled LIVE node */
                   assert(pool_next < NB);
                   key_word[pool_next] = CLAIMED_BY(KK); value_word[pool_next] = LIVE | VV;
                   key_word[CUR] = WITH_NEXT(W, pool_next); pool_next++; RES = R_DONE;
                   printf("[p%d] linked node %d behind bucket %d (key %d, value %d, table %d)\n",
                          _pid, NEXT(key_word[CUR]), CUR, KK, VV, TT);
                   if
                   :: !COP -> assert(ghost[KK] == 0); set_ghost(KK, VV); abs_check()
                   :: else
                   fi
                :: else
                fi
              }
              if
              :: RES == R_NONE ->
                 if :: !COP -> count-- :: else fi;
                 read_node(CUR, W, V, RD)
              :: else
              fi
           :: else
           fi
        fi;
        AFTER = 0
     fi
  od;
  CUR = 0; ACT = 0; W = 0; V = 0; RD = 0
}

/* migrate_chain(source table S, the chain whose head is bucket OH, target S + 1)
 * without its first load of the migrated mark (see migrate_chain). S and OH are
 * expressions of the caller's locals, fixed during the call. */
inline migrate_chain_body(S, OH) {
  /* freeze_chain: CAS an empty head to FROZEN_EMPTY, then every value word, then the tail */
  d_step {
    printf("[p%d] freezes the chain of head %d (table %d)\n", _pid, OH, S);
    if :: key_word[OH] == 0 -> key_word[OH] = FROZEN_EMPTY :: else fi
  }
  mn = OH;
  do
  :: d_step { value_word[mn] = value_word[mn] | FROZEN }
#ifdef WIDE
     /* key_word.load() (two loads), then CAS next NIL -> FROZEN_TAIL while
      * next is NIL, each CAS expecting the whole pair it last saw (the loaded
      * one, then the one a failed CAS returns) */
     load_key_word(mn, mw);
     do
     :: NEXT(mw) != NIL -> mnx = NEXT(mw); break
     :: else ->
        d_step {
          if
          :: key_word[mn] == mw -> key_word[mn] = WITH_NEXT(mw, FROZEN_TAIL); mnx = FROZEN_TAIL
          :: else -> mw = key_word[mn]
          fi
        }
        if :: mnx == FROZEN_TAIL -> break :: else fi
     od;
     mw = 0;
#else
     /* key_word.load(), then CAS next NIL -> FROZEN_TAIL while next is NIL
      * (retried when another part of the word changed): one step */
     d_step {
       mnx = NEXT(key_word[mn]);
       if :: mnx == NIL -> key_word[mn] = WITH_NEXT(key_word[mn], FROZEN_TAIL); mnx = FROZEN_TAIL :: else fi
     }
#endif
     if :: mnx == FROZEN_TAIL -> break :: else -> mn = mnx fi
  od;
  /* copy each live node; the chain is frozen now (see READS), so read_node is
   * one step per node here (narrow); the wide variant reads each node as the
   * code does, by read_node's loads */
  mn = OH;
  do
  ::
#ifdef WIDE
     read_node(mn, mw, mvw, mrd);
     d_step {
       mk = 0; mv = 0;
       if
       :: ST(mvw) == LIVE ->
          mk = KEY(mw); mv = VAL(mvw);
          printf("[p%d] migrate_entry key %d value %d\n", _pid, mk, mv)
       :: else
       fi;
       mnx = NEXT(mw); mw = 0; mvw = 0
     }
#else
     d_step {
       mk = 0; mv = 0;
       if
       :: ST(value_word[mn]) == LIVE ->
          mk = KEY(key_word[mn]); mv = VAL(value_word[mn]);
          printf("[p%d] migrate_entry key %d value %d\n", _pid, mk, mv)
       :: else
       fi;
       mnx = NEXT(key_word[mn])
     }
#endif
     if
     :: mk != 0 ->
        insert_into(S + 1, mk, mv, 1, OH, mcur, mw, mvw, mafter, mact, mres, mg, mrd)   /* migrate_entry */
     :: else
     fi;
     mk = 0; mv = 0; mres = 0;
     if :: mnx == FROZEN_TAIL -> break :: else -> mn = mnx fi
  od;
  mnx = 0;
  /* mark; only the thread whose fetch_or set the mark counts the chain */
  d_step {
    mfirst = ((key_word[OH] & MIGRATED) == 0);
    key_word[OH] = key_word[OH] | MIGRATED;
    if :: mfirst -> printf("[p%d] marks head %d MIGRATED\n", _pid, OH) :: else fi;
    if :: mfirst -> abs_check() :: else fi      /* the chain's keys now belong to table S + 1 */
  }
  /* MarkedChains::add_one: counted later, by flush_marked */
  if :: mfirst -> mpend++ :: else fi;
  mn = 0; mnx = 0; mfirst = 0
}

/* complete_growth(S + 1): only the process whose CAS moves completion from
 * copying to completing makes the target current. */
inline complete_growth(S) {
  d_step {
#ifdef NO_COMPLETION_CAS
    mfirst = 1;
#else
    mfirst = (completion[S + 1] == 0);
#endif
    if :: mfirst -> completion[S + 1] = 1; printf("[p%d] completes growth %d\n", _pid, S + 1) :: else fi
  }
  if
  :: mfirst ->
     d_step { assert(table == S); table = S + 1 }   /* once, from its source */
     new_table = NONE;
     source[S + 1] = 0;
     completion[S + 1] = 2
  :: else
  fi;
  mfirst = 0
}

/* MarkedChains::flush: add the chains this process marked to chains_migrated
 * in one fetch_add; whoever brings it to the capacity completes the growth. */
inline flush_marked(S) {
  if
  :: mpend > 0 ->
     d_step {
       chains_migrated[S + 1] = chains_migrated[S + 1] + mpend; mpend = 0;
       mfirst = (chains_migrated[S + 1] == CAP(S))
     }
     if :: mfirst -> complete_growth(S) :: else fi;
     mfirst = 0
  :: else
  fi
}

/* migrate_chain with its mark counted into mpend, not yet flushed */
inline migrate_chain_marked(S, OH) {
  if :: !(key_word[OH] & MIGRATED) -> migrate_chain_body(S, OH) :: else fi
}

/* pass_gate: one chain, flushed at once */
inline migrate_chain(S, OH) {
  migrate_chain_marked(S, OH);
  flush_marked(S)
}

/* copy_stride: every chain of table S in index order, counted at the end (a
 * stride is 128 chains, more than any source table here has). */
inline copy_stride(S) {
  hi = 0;
  do
  :: hi < CAP(S) -> migrate_chain_marked(S, BASE(S) + hi); hi++
  :: else -> break
  od;
  hi = 0;
  flush_marked(S)
}

/* migrate_all (the migration thread's pass): every chain of table S in index
 * order, each counted at once; then every chain is marked, and the pass
 * completes the growth unless another process won the right to. */
inline migrate_all(S) {
  hi = 0;
  do
  :: hi < CAP(S) -> migrate_chain(S, BASE(S) + hi); hi++
  :: else -> break
  od;
  hi = 0;
  complete_growth(S)
}

/* help_growth(S): claim strides while next_stride < capacity. The load and the
 * fetch_add are joined: whoever adds at 0 owns all the chains, any later claim
 * gets nothing, and the loop ends after one claim. */
inline help_growth(S) {
  d_step {
    if
    :: next_stride[S + 1] < CAP(S) -> first = next_stride[S + 1]; next_stride[S + 1] = CAP(S)
    :: else -> first = CAP(S)
    fi
  }
  if :: first < CAP(S) -> copy_stride(S) :: else fi;
  first = 0
}

/* start_resize(2 * capacity): at most GROWTHS growths in this model */
inline start_resize() {
  atomic { resize_mutex == 0 -> resize_mutex = 1 }
  if
  :: new_table == NONE && table < GROWTHS ->
     d_step {                                  /* make the target, start the thread */
       nt = table + 1; source[nt] = 1; mig_go[nt] = 1;
       printf("[p%d] start_resize: migration thread %d started\n", _pid, nt)
     }
     d_step { new_table = nt; printf("[p%d] start_resize: new_table = table %d\n", _pid, nt) }
     d_step { published[nt] = 1; resize_mutex = 0; nt = 0 }
  :: else -> resize_mutex = 0
  fi
}

proctype user(byte id) {
  byte opi, op, k, v, t, n, after, res, act, first, nt, hi, g, rd;
  short w, vv;
  bit src;
  /* migrate_chain locals */
  byte mn, mnx, mk, mv, mcur, mafter, mact, mres, mpend, mg, mrd;
  short mw, mvw;
  bit mfirst;

  do
#if NUSERS >= 3
  :: opi < (id == 0 -> NOPS0 : (id == 1 -> NOPS1 : NOPS2)) ->
#else
  :: opi < (id == 0 -> NOPS0 : NOPS1) ->
#endif
     atomic {
#ifdef SCRIPT_REKEY_APPEND
       /* fixed operations: user 0 inserts key 1, erases it, inserts it
        * again; every other user inserts key 2 */
       op = ((id == 0 && opi == 1) -> OP_ERASE : OP_INSERT);
       k = (id == 0 -> 1 : 2);
#elif defined(SCRIPT_REKEY_AWAY_AND_BACK)
       /* fixed operations: user 0 inserts key 1, erases it, inserts it
        * again; user 1 inserts key 2 and erases it; user 2 inserts key 1.
        * The tail can be re-keyed from 1 to 2 and back to 1 while user 0's
        * last insert walks the chain. */
       op = ((id <= 1 && opi == 1) -> OP_ERASE : OP_INSERT);
       k = (id == 1 -> 2 : 1);
#else
       if :: op = OP_INSERT :: op = OP_FIND :: op = OP_UPDATE :: op = OP_ERASE fi;
       if
       :: k = 1 :: k = 2
#if NK >= 3
       :: k = 3
#endif
       fi;
#endif
       if :: op == OP_INSERT || op == OP_UPDATE -> v = 1 + id * NOPS0 + opi :: else fi;
       op_key[id] = k; seen[id] = BIT(ghost[k]);    /* the call */
       printf("[p%d] calls %d(key %d, value %d)   (1 insert, 2 find, 3 update, 4 erase)\n", _pid, op, k, v)
     }

     if
     :: op == OP_FIND ->
        /* active_table(), t->source.load(), the old head's migrated mark: one
         * step (see READS at the top) */
        d_step {
          t = new_table; if :: t == NONE -> t = table :: else fi;
          if :: t >= 1 && source[t] && !(key_word[HEAD(t - 1, k)] & MIGRATED) -> t = t - 1 :: else fi
        }
        /* Chain::find: the first node the key owns decides (live: its value; else absent) */
        n = HEAD(t, k); res = 0;
        read_node(n, w, vv, rd);
        do
        :: OWNER(w, vv) == k ->
           if :: ST(vv) == LIVE -> res = VAL(vv); act = 1 :: else fi;   /* act: found */
           break
        :: else ->
           after = NEXT(w);
           if
           :: after == NIL || after == FROZEN_TAIL -> break
           :: else -> n = after; read_node(n, w, vv, rd)
           fi
        od;
        w = 0; vv = 0; after = 0

     :: else ->
        if
        :: op == OP_INSERT ->
           /* check_growth, abstracted: an insert on the capacity-1 table may
            * start the growth; the load arithmetic only decides when. Not
            * starting it comes first, so that the depth-first search meets
            * the interleavings without a growth (where the re-keying
            * variants fail) before those with one; the space is the same */
           if
           :: skip
#if defined(SHRINK) && defined(SHRINK_TO_FIT) && !defined(NO_GROWTH)
           /* table 0: a shrink_to_fit() call made before this insert; table 1:
            * the growth back */
           :: table < GROWTHS && new_table == NONE -> start_resize()
#elif defined(SHRINK) && !defined(NO_GROWTH)
           :: table >= 1 && table < GROWTHS && new_table == NONE -> start_resize()  /* grows back */
#elif !defined(NO_GROWTH)
           :: table < GROWTHS && new_table == NONE -> start_resize()
#endif
           fi
        :: else
        fi;
        do
        :: d_step {                                   /* active_table(), t->source.load() */
             t = new_table; if :: t == NONE -> t = table :: else fi;
             src = source[t]
           }
           if
           :: op == OP_INSERT ->
              if
              :: src ->
                 help_growth(t - 1);
#ifndef SKIP_GATE
                 migrate_chain(t - 1, HEAD(t - 1, k));  /* pass_gate */
#endif
                 src = 0
              :: else
              fi;
              insert_into(t, k, v, 0, 0, n, w, vv, after, act, res, g, rd)
           :: else ->
#ifndef SKIP_GATE
              /* pass_gate; `src` was read with t, so this is migrate_chain's own check */
              if :: src -> migrate_chain(t - 1, HEAD(t - 1, k)) :: else fi;
#endif
              src = 0;
              /* Chain::change: at the first node the key owns, CAS its live word */
              n = HEAD(t, k); res = R_NONE;
              read_node(n, w, vv, rd);
              do
              :: OWNER(w, vv) != k ->
                 after = NEXT(w);
                 if
                 :: after == NIL || after == FROZEN_TAIL -> res = R_NOTDONE; break
                 :: else -> n = after; read_node(n, w, vv, rd)
                 fi
              :: else ->
                 g = GEN(vv);
                 do
                 :: GEN(vv) != g -> res = R_RETRY; break      /* re-keyed away meanwhile */
                 :: GEN(vv) == g && ST(vv) != LIVE ->
                    /* pending, deleted or re-keyed to k unpublished: absent;
                     * being re-keyed to another key: start again */
                    res = ((ST(vv) == REKEYING && !REKEYING_TO(vv, k)) -> R_RETRY : R_NOTDONE); break
                 :: GEN(vv) == g && ST(vv) == LIVE && (vv & FROZEN) -> res = R_RETRY; break
                 :: GEN(vv) == g && ST(vv) == LIVE && !(vv & FROZEN) ->
                    d_step {
                      if
                      :: value_word[n] == vv ->
                         assert(ghost[k] == VAL(vv));
                         NO_WRAP(vv);
                         if
                         :: op == OP_UPDATE -> value_word[n] = WITH_VALUE(vv, v); set_ghost(k, v)
                         :: else -> value_word[n] = DELETED_OF(vv); set_ghost(k, 0)
                         fi;
                         printf("[p%d] bucket %d: %d takes effect on key %d\n", _pid, n, op, k);
                         abs_check(); res = R_DONE
                      :: else -> vv = value_word[n]
                      fi
                    }
                    if :: res == R_DONE -> break :: else fi
                 od;
                 break
              od;
              w = 0; vv = 0; after = 0; g = 0;
              if
              :: op == OP_ERASE && res == R_DONE -> d_step { assert(count > 0); count-- }
#ifdef SHRINK
                 /* check_shrink, abstracted: the erase may start the shrink */
                 if
                 :: skip
                 :: table == 0 && new_table == NONE -> start_resize()
                 fi
#endif
              :: else
              fi
           fi;
           if :: res != R_RETRY -> break :: else -> res = R_NONE fi
        od
     fi;

     /* the return: results that changed nothing must fit some moment of the call */
     atomic {
       if
       :: op == OP_FIND && act ->
          printf("[p%d] find of key %d read a live word, value %d\n", _pid, k, res);
          assert(res != 0 && (seen[id] & BIT(res)))  /* a value the key had (a live 0 is torn) */
       :: op == OP_FIND && !act ->
          assert(seen[id] & BIT(0))                  /* never misses a key live throughout */
       :: op == OP_INSERT && res == R_NOTDONE -> assert(seen[id] & ~BIT(0))
       :: (op == OP_UPDATE || op == OP_ERASE) && res == R_NOTDONE -> assert(seen[id] & BIT(0))
       :: else
       fi;
       printf("[p%d] returns %d from %d(key %d)   (find: value; others: 1 true, 2 false)\n", _pid, res, op, k);
       op_key[id] = 0; seen[id] = 0;
       opi++; op = 0; k = 0; v = 0; t = 0; n = 0; res = 0; act = 0
     }
  :: else -> break
  od;
  done_users++
}

/* run_migration of growth g */
proctype migration(byte g) {
  byte first, hi, nt;
  byte mn, mnx, mk, mv, mcur, mafter, mact, mres, mpend, mg, mrd;
  short mw, mvw;
  bit mfirst;
end_idle:
  mig_go[g];
#ifndef NO_PUBLISHED_WAIT
  published[g];
#endif
  help_growth(g - 1);
  migrate_all(g - 1);
  completion[g] == 2;      /* wait for the growth to complete */
  /* grow_again_if_over_limit, abstracted like check_growth: the target may be
   * over the load limit already, and then the next growth starts here */
  if
  :: table < GROWTHS && new_table == NONE -> start_resize()
  :: skip
  fi;
  mig_done[g] = 1
}

#if GROWTHS >= 2
#define MIGRATIONS_DONE ((!mig_go[1] || mig_done[1]) && (!mig_go[2] || mig_done[2]))
#define GROWTHS_STARTED (mig_go[2] -> 2 : (mig_go[1] -> 1 : 0))
#else
#define MIGRATIONS_DONE (!mig_go[1] || mig_done[1])
#define GROWTHS_STARTED (mig_go[1] -> 1 : 0)
#endif

init {
  atomic {
    assert(NB < FROZEN_TAIL);   /* every node index fits the next part of a key word */
#if NUSERS >= 3
    assert(2 * NOPS0 + NOPS2 <= VMASK);   /* every written value fits the payload */
#endif
    run user(0); run user(1);
#if NUSERS >= 3
    run user(2);
#endif
    run migration(1);
#if GROWTHS >= 2
    run migration(2)
#endif
  }
  done_users == NUSERS && MIGRATIONS_DONE;
  d_step {
    /* every growth that started completed; the last one's table is installed */
    assert(table == GROWTHS_STARTED && new_table == NONE);
    h_m = 0;
    do
    :: h_m < BASE(table) -> assert(key_word[h_m] & MIGRATED); h_m++   /* older tables all marked */
    :: else -> break
    od;
    h_m = 1;
    do
    :: h_m <= GROWTHS -> assert(!source[h_m]); h_m++
    :: else -> break
    od;
    final_abs_check();
    /* count equals the live entries of the current table; no head is left
     * pending and no re-key unfinished (neither published nor freed) */
    h_tot = 0; h_m = 0;
    do
    :: h_m < NHEADS ->
       if
       :: h_m >= BASE(table) && h_m < BASE(table) + CAP(table) ->
          h_k = h_m;
          do
          :: if :: (key_word[h_k] & CLAIMED) && ST(value_word[h_k]) == LIVE -> h_tot++ :: else fi;
             assert(!((key_word[h_k] & CLAIMED) && ST(value_word[h_k]) == PENDING));
             assert(ST(value_word[h_k]) != REKEYING);
             h_nx = NEXT(key_word[h_k]);
             if :: h_nx == NIL || h_nx == FROZEN_TAIL -> break :: else -> h_k = h_nx fi
          od
       :: else
       fi;
       h_m++
    :: else -> break
    od;
    assert(count == h_tot)
  }
}
