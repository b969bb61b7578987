#!/usr/bin/env bash
# Fails on a project include ("core/...") that a file does not use, as
# include-what-you-use sees it. Every C++ source of core/ and cmd/ is read,
# each with the header of the same name. Only removals of project headers
# count: system and library includes are left to judgement. About a minute
# on 2 cores. Needs build/test/compile_commands.json (make build-test).
#   scripts/includes.sh           every source
#   scripts/includes.sh FILE...   these sources
set -euo pipefail
cd "$(dirname "$0")/.."
db=build/test
if [ ! -f "$db/compile_commands.json" ]; then
  echo "includes: no $db/compile_commands.json; run make build-test first" >&2
  exit 1
fi
if ! command -v iwyu_tool >/dev/null; then
  echo "includes: include-what-you-use is missing (scripts/install-deps.sh test)" >&2
  exit 1
fi
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'core/*.cpp' 'cmd/*.cpp')
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# iwyu's exit status says only that it had advice; the text is what counts.
iwyu_tool -j "$(nproc)" -p "$db" "${files[@]}" -- -Xiwyu --no_fwd_decls -Xiwyu --quoted_includes_first \
  >"$out" 2>&1 || true
if grep -q 'error:' "$out"; then
  grep 'error:' "$out" >&2
  echo "includes: include-what-you-use could not read every file" >&2
  exit 1
fi
found=$(awk -v root="$PWD/" '
  /should remove these lines:/ { file = $1; sub(root, "", file); on = 1; next }
  /^$/ { on = 0 }
  on && /^- #include "core\// { print file ": " $3 " is not used" }' "$out" | sort -u)
if [ -n "$found" ]; then
  echo "$found" >&2
  echo "includes: remove the includes above (or, for a header that only passes others on, mark them with // IWYU pragma: export)" >&2
  exit 1
fi
echo "includes: every project include is used (${#files[@]} files)"
