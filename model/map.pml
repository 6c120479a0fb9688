/*
 * Promela model of LockFreeMap's bucket state machine and growth protocol
 * (include/lock_free_map/lock_free_map.hpp). Names follow the code.
 *
 * Two user processes run NOPS operations each, every one chosen
 * nondeterministically among insert / find / update / erase and a key, while
 * one growth moves the capacity-1 table into a capacity-2 table (with
 * -DGROWTHS=2, a second one follows, started by a user's insert or by the
 * first growth's migration thread). A third process is the migration thread
 * that start_resize starts. A growth completes when the last chain is counted
 * (chains_migrated) or when the migration thread's pass has marked every
 * chain, whichever comes first; a CAS on `completion` elects one completer. Every atomic
 * access of the code is one atomic step of the model (a d_step); what a thread
 * keeps privately is in locals. Where the model joins two adjacent accesses of
 * the code into one step, a comment says why no interleaving is lost.
 *
 * Checking. `ghost[k]` is the abstract map (0 = absent). Each insert, update
 * or erase that changes the map does so by one successful CAS; in the same
 * atomic step the model asserts that the ghost agrees with the result (insert:
 * was absent; update/erase: held exactly the value the CAS replaced), updates
 * the ghost, and checks the abstraction: the chain that owns the keys (the old
 * chain until it is marked migrated, the new table's chain after) holds at
 * most one live node per key, with the ghost's value. Operations that return
 * without changing the map (find, an insert that finds the key, an update or
 * erase that does not find it) are checked against their whole interval:
 * `seen[id]` gathers every abstract value the key had between the call and
 * the return, and the result must be one of them (for a find: the very value;
 * for a failed insert: some moment with the key present; for a failed
 * update/erase: some moment with it absent).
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
 *
 * Size knobs: -DNOPS=n operations per user (default 2), -DNK=n keys (2 or 3).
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
#ifndef NK
#define NK 2
#endif

/* ---- bucket words ------------------------------------------------------------ */
/* key_word: 0 = empty | CLAIMED|key | FROZEN_EMPTY ; MIGRATED or-ed into an old head */
#define KMASK        3
#define CLAIMED      4
#define FROZEN_EMPTY 8
#define MIGRATED     16
/* value_word: value (low 3 bits) | state PENDING / LIVE / DELETED | FROZEN */
#define VMASK        7
#define STMASK       24
#define PENDING      0
#define LIVE         8
#define DELETED      16
#define FROZEN       32
/* next: NIL, an overflow node's index, or FROZEN_TAIL. Index 0 is a head, never a successor. */
#define NIL          0
#define FROZEN_TAIL  255

#define KEY(kw)           ((kw) & KMASK)
#define HOLDS(kw, kk)     (((kw) & (CLAIMED | KMASK)) == (CLAIMED | (kk)))
#define ST(vw)            ((vw) & STMASK)
#define VAL(vw)           ((vw) & VMASK)
#define BIT(x)            (1 << (x))

/* ---- tables ------------------------------------------------------------------ */
/* Table t has capacity 2^t; growth g fills table g from table g - 1. The heads of
 * table t are at BASE(t) .. BASE(t) + CAP(t) - 1 (table 0: 0; table 1: 1, 2;
 * table 2: 3 .. 6); hash(k, c) = k % c. Overflow nodes follow the heads. */
#ifndef GROWTHS
#define GROWTHS      1
#endif
#define CAP(t)       (1 << (t))
#define BASE(t)      (CAP(t) - 1)
#define HEAD(t, k)   (BASE(t) + ((k) % CAP(t)))
#if GROWTHS >= 2
#define NHEADS       7
#else
#define NHEADS       3
#endif
#define POOL         (4 * NOPS + NK * GROWTHS)
#define NB           (NHEADS + POOL)
#define NONE         9

byte key_word[NB];
byte value_word[NB];
byte next[NB];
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
byte op_key[2];            /* key of user i's operation in flight, 0 = none */
byte seen[2];              /* BIT(v) for each abstract value of that key during it */

hidden byte h_kw, h_vw, h_m, h_k, h_live, h_val, h_tot, h_t, h_nodes;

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
        :: HOLDS(key_word[h_m], h_k) ->
           h_nodes++;
           if :: ST(value_word[h_m]) == LIVE -> h_live++; h_val = VAL(value_word[h_m]) :: else fi
        :: else
        fi;
        if :: next[h_m] == NIL || next[h_m] == FROZEN_TAIL -> break :: else -> h_m = next[h_m] fi
     od;
     assert(h_nodes <= 1);         /* invariant A: one node per key in a chain */
     assert(h_live <= 1);          /* at most one live entry per key */
     assert(h_val == ghost[h_k]);  /* no lost or resurrected write */
     if :: h_val != 0 -> h_tot++ :: else fi;
     h_k++
  :: else -> break
  od;
  assert(count >= h_tot);          /* count never below the live entries */
  h_k = 0; h_m = 0; h_live = 0; h_val = 0; h_tot = 0; h_t = 0; h_nodes = 0
}

/* The abstract value of key kk changes; operations in flight on kk may see it. */
inline set_ghost(kk, val) {
  ghost[kk] = val;
  if :: op_key[0] == kk -> seen[0] = seen[0] | BIT(val) :: else fi;
  if :: op_key[1] == kk -> seen[1] = seen[1] | BIT(val) :: else fi
}

/*
 * insert_into(table TT, key KK, value VV, as_copier COP) -> RES.
 * CUR, W, AFTER, ACT are the caller's scratch locals. A user insert (COP 0)
 * reserves `count` before each publishing CAS and releases it if the CAS fails.
 */
inline insert_into(TT, KK, VV, COP, CUR, W, AFTER, ACT, RES) {
  CUR = HEAD(TT, KK);
  RES = R_NONE;
  /* key_word.load(), then CAS 0 -> claimed(key) if it was 0. Joined: the load
   * only decides whether to try the CAS, and a CAS that finds the word
   * non-zero reports it, as the load would have. */
  d_step {
    W = key_word[CUR];
    if
    :: W == 0 ->
#ifdef TWO_STEP_CLAIM
       key_word[CUR] = CLAIMED; ACT = 1
#else
       key_word[CUR] = CLAIMED | KK
#endif
       ; W = CLAIMED | KK;
       printf("[p%d] claimed head %d for key %d (table %d)\n", _pid, CUR, KK, TT)
    :: else
    fi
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
  if
  :: W & FROZEN_EMPTY -> RES = (COP -> R_DONE : R_RETRY)
  :: else
  fi;
  W = 0;
  do
  :: RES != R_NONE -> break
  :: else ->
     /* holds_key(key_word.load()), then value_word.load(). Joined: a claimed
      * word's key never changes. */
     d_step {
       if
       :: HOLDS(key_word[CUR], KK) -> W = value_word[CUR]; ACT = A_KEY
       :: else -> ACT = A_NEXT
       fi
     }
     if
     :: ACT == A_KEY ->
        do
        :: W & FROZEN -> RES = (COP -> R_DONE : R_RETRY); break
        :: !(W & FROZEN) && ST(W) == LIVE -> RES = (COP -> R_DONE : R_NOTDONE); break
#ifndef COPY_SKIPS_DELETED
        :: !(W & FROZEN) && ST(W) == DELETED && COP ->
           RES = R_DONE; break                     /* copier: copied earlier, then erased */
#endif
        :: else ->
           /* PENDING, or DELETED for a user insert: the key's only node
            * (invariant A); the key is absent and the node is revived */
           if :: !COP -> count++ :: else fi;      /* reserve before publishing */
           d_step {
             if
             :: value_word[CUR] == W ->            /* pending / deleted -> live */
                value_word[CUR] = LIVE | VV; RES = R_DONE;
                if
                :: ST(W) == PENDING ->
                   printf("[p%d] bucket %d pending -> live (key %d, value %d)\n", _pid, CUR, KK, VV)
                :: else ->
                   printf("[p%d] bucket %d deleted -> live, revived (key %d, value %d)\n", _pid, CUR, KK, VV)
                fi;
                if
                :: !COP -> assert(ghost[KK] == 0); set_ghost(KK, VV); abs_check()
                :: else
                fi
             :: else -> W = value_word[CUR]
             fi
           }
           if :: RES == R_DONE -> break :: else fi;
           if :: !COP -> count-- :: else fi
        od;
        W = 0
     :: else
     fi;
     if
     :: RES == R_NONE ->
        d_step { AFTER = next[CUR] }
        if
        :: AFTER == FROZEN_TAIL -> RES = (COP -> R_DONE : R_RETRY)
        :: AFTER != NIL && AFTER != FROZEN_TAIL -> CUR = AFTER
        :: AFTER == NIL ->
           if :: !COP -> count++ :: else fi;      /* reserve before publishing */
           d_step {
             if
             :: next[CUR] == NIL ->                /* link a filled LIVE node */
                assert(pool_next < NB);
                key_word[pool_next] = CLAIMED | KK; value_word[pool_next] = LIVE | VV;
                next[CUR] = pool_next; pool_next++; RES = R_DONE;
                printf("[p%d] linked node %d behind bucket %d (key %d, value %d, table %d)\n",
                       _pid, next[CUR], CUR, KK, VV, TT);
                if
                :: !COP -> assert(ghost[KK] == 0); set_ghost(KK, VV); abs_check()
                :: else
                fi
             :: else -> AFTER = next[CUR]
             fi
           }
           if
           :: RES == R_NONE ->
              if :: !COP -> count-- :: else fi;
              if
              :: AFTER == FROZEN_TAIL -> RES = (COP -> R_DONE : R_RETRY)
              :: else -> CUR = AFTER
              fi
           :: else
           fi
        fi;
        AFTER = 0
     :: else
     fi
  od;
  CUR = 0; ACT = 0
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
     /* next.load(), then CAS null -> FROZEN_TAIL if it was null: joined as above */
     d_step {
       mnx = next[mn];
       if :: mnx == NIL -> next[mn] = FROZEN_TAIL; mnx = FROZEN_TAIL :: else fi
     }
     if :: mnx == FROZEN_TAIL -> break :: else -> mn = mnx fi
  od;
  /* copy each live node; the chain is immutable now, so its loads are one step per node */
  mn = OH;
  do
  :: d_step {
       mk = 0; mv = 0;
       if
       :: ST(value_word[mn]) == LIVE ->
          mk = KEY(key_word[mn]); mv = VAL(value_word[mn]);
          printf("[p%d] migrate_entry key %d value %d\n", _pid, mk, mv)
       :: else
       fi;
       mnx = next[mn]
     }
     if
     :: mk != 0 ->
        insert_into(S + 1, mk, mv, 1, mcur, mw, mafter, mact, mres)   /* migrate_entry */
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
  byte opi, op, k, v, t, n, w, after, res, act, first, nt, hi;
  bit src;
  /* migrate_chain locals */
  byte mn, mnx, mk, mv, mcur, mw, mafter, mact, mres, mpend;
  bit mfirst;

  do
  :: opi < (id == 0 -> NOPS0 : NOPS1) ->
     atomic {
       if :: op = OP_INSERT :: op = OP_FIND :: op = OP_UPDATE :: op = OP_ERASE fi;
       if
       :: k = 1 :: k = 2
#if NK >= 3
       :: k = 3
#endif
       fi;
       if :: op == OP_INSERT || op == OP_UPDATE -> v = 1 + id * NOPS + opi :: else fi;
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
        /* find_in: the key's first node decides (live: its value; else absent) */
        n = HEAD(t, k); res = 0;
        do
        :: d_step {
             if
             :: HOLDS(key_word[n], k) ->
                if :: ST(value_word[n]) == LIVE -> res = VAL(value_word[n]) :: else fi;
                act = R_DONE
             :: else -> act = R_NONE
             fi
           }
           if
           :: act == R_DONE -> break
           :: else ->
              d_step { n = next[n]; if :: n == NIL || n == FROZEN_TAIL -> act = R_DONE :: else fi }
              if :: act == R_DONE -> break :: else fi
           fi
        od

     :: else ->
        if
        :: op == OP_INSERT ->
           /* check_growth, abstracted: an insert on the capacity-1 table may
            * start the growth; the load arithmetic only decides when */
           if
           :: table < GROWTHS && new_table == NONE -> start_resize()
           :: skip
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
              insert_into(t, k, v, 0, n, w, after, act, res)
           :: else ->
#ifndef SKIP_GATE
              /* pass_gate; `src` was read with t, so this is migrate_chain's own check */
              if :: src -> migrate_chain(t - 1, HEAD(t - 1, k)) :: else fi;
#endif
              src = 0;
              /* modify_in */
              n = HEAD(t, k); res = R_NONE;
              do
              :: d_step {
                   if
                   :: HOLDS(key_word[n], k) -> w = value_word[n]; act = A_KEY
                   :: else -> act = A_NEXT
                   fi
                 }
                 if
                 :: act == A_KEY ->
                    do
                    :: ST(w) == LIVE && !(w & FROZEN) ->
                       d_step {
                         if
                         :: value_word[n] == w ->
                            assert(ghost[k] == VAL(w));
                            if
                            :: op == OP_UPDATE -> value_word[n] = LIVE | v; set_ghost(k, v)
                            :: else -> value_word[n] = DELETED | VAL(w); set_ghost(k, 0)
                            fi;
                            printf("[p%d] bucket %d: %d takes effect on key %d\n", _pid, n, op, k);
                            abs_check(); res = R_DONE
                         :: else -> w = value_word[n]
                         fi
                       }
                       if :: res == R_DONE -> break :: else fi
                    :: else -> break
                    od;
                    if
                    :: res == R_NONE && ST(w) == LIVE && (w & FROZEN) -> res = R_RETRY
                    :: res == R_NONE && !(ST(w) == LIVE && (w & FROZEN)) ->
                       res = R_NOTDONE                   /* the key's only node says absent */
                    :: else
                    fi;
                    w = 0
                 :: else
                 fi;
                 if
                 :: res != R_NONE -> break
                 :: else ->
                    /* another key: go on */
                    d_step { n = next[n]; if :: n == NIL || n == FROZEN_TAIL -> res = R_NOTDONE :: else fi }
                    if :: res != R_NONE -> break :: else fi
                 fi
              od;
              if
              :: op == OP_ERASE && res == R_DONE -> d_step { assert(count > 0); count-- }
              :: else
              fi
           fi;
           if :: res != R_RETRY -> break :: else -> res = R_NONE fi
        od
     fi;

     /* the return: results that changed nothing must fit some moment of the call */
     atomic {
       if
       :: op == OP_FIND ->
          assert(seen[id] & BIT(res));
          assert(res != 0 || (seen[id] & BIT(0)))    /* never misses a key live throughout */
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
  byte mn, mnx, mk, mv, mcur, mw, mafter, mact, mres, mpend;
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
    run user(0); run user(1); run migration(1);
#if GROWTHS >= 2
    run migration(2)
#endif
  }
  done_users == 2 && MIGRATIONS_DONE;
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
    /* count equals the live entries of the current table; no head is left pending */
    h_tot = 0; h_m = 0;
    do
    :: h_m < NHEADS ->
       if
       :: h_m >= BASE(table) && h_m < BASE(table) + CAP(table) ->
          h_k = h_m;
          do
          :: if :: (key_word[h_k] & CLAIMED) && ST(value_word[h_k]) == LIVE -> h_tot++ :: else fi;
             assert(!((key_word[h_k] & CLAIMED) && ST(value_word[h_k]) == PENDING));
             if :: next[h_k] == NIL || next[h_k] == FROZEN_TAIL -> break :: else -> h_k = next[h_k] fi
          od
       :: else
       fi;
       h_m++
    :: else -> break
    od;
    assert(count == h_tot)
  }
}
