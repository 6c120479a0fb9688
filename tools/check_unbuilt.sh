#!/usr/bin/env bash
# Compiles, with a build's own compile commands, the translation units that the build defines but
# did not build: the programs it leaves out of "all" (the long tests when LFM_BUILD_LONG_TESTS is
# OFF, for one), so that the -Werror of the test builds covers them too.
#
#   tools/check_unbuilt.sh BUILD_DIR...
#
# Each BUILD_DIR must have been built (its compile_commands.json is read, and a unit whose object
# file exists counts as built). With g++ a unit is compiled in full to a scratch object, since
# some of g++'s warnings come from its optimisers; with clang++, whose warnings all come from its
# front end, -fsyntax-only is enough. LFM_JOBS sets the parallelism. Exits 1 if a unit fails.
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: tools/check_unbuilt.sh BUILD_DIR..." >&2; exit 2; }
jobs="${LFM_JOBS:-$(nproc)}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/lfm-unbuilt.XXXXXX")"
trap 'rm -rf "${scratch}"' EXIT

commands="${scratch}/commands"
: >"${commands}"
for dir in "$@"; do
  db="${dir}/compile_commands.json"
  [ -f "${db}" ] || { echo "check_unbuilt: ${db} missing (configure and build ${dir} first)" >&2; exit 2; }
  # One line per unbuilt unit: a shell-quoted command to run from the entry's directory.
  python3 - "${db}" "${scratch}" >>"${commands}" <<'PY'
import json, os, shlex, sys
db, scratch = sys.argv[1], sys.argv[2]
for n, e in enumerate(json.load(open(db))):
    args = shlex.split(e["command"]) if "command" in e else list(e["arguments"])
    if "-o" not in args:
        continue
    i = args.index("-o")
    obj = os.path.join(e["directory"], args[i + 1])
    if os.path.exists(obj):
        continue
    if "clang" in os.path.basename(args[0]):
        args = args[:i] + args[i + 2:]
        args[args.index("-c")] = "-fsyntax-only"
    else:
        args[i + 1] = os.path.join(scratch, "%s-%d.o" % (os.path.basename(db), n))
    print(shlex.quote(e["directory"]) + " " + " ".join(shlex.quote(a) for a in args))
PY
done

count=$(wc -l <"${commands}")
if [ "${count}" = 0 ]; then
  echo "check_unbuilt: every unit of $* was built"
  exit 0
fi
echo "check_unbuilt: ${count} units that $* did not build:"
sed -E 's/.* ([^ ]+)$/  \1/' "${commands}"
status=0
# shellcheck disable=SC2016 # expanded by the inner shell
tr '\n' '\0' <"${commands}" |
  xargs -0 -n 1 -P "${jobs}" bash -c 'eval "set -- $1"; cd "$1" && shift && "$@"' _ || status=1
[ "${status}" = 0 ] && echo "check_unbuilt: all ${count} compile warning-free" ||
  echo "check_unbuilt: FAILED" >&2
exit "${status}"
