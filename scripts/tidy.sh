#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy and fails on any finding.
#   scripts/tidy.sh           the C++ files changed since this branch left main
#                             (on main: in the last commit), uncommitted ones too
#   scripts/tidy.sh --all     every tracked C++ source (about 15 min on 2 cores)
#   scripts/tidy.sh FILE...   these files
# A changed header is checked through the source file of the same name.
# Needs build/test/compile_commands.json (make build-test).
set -euo pipefail
cd "$(dirname "$0")/.."
db=build/test
if [ ! -f "$db/compile_commands.json" ]; then
  echo "tidy: no $db/compile_commands.json; run make build-test first" >&2
  exit 1
fi

if [ "${1:-}" = --all ]; then
  mapfile -t files < <(git ls-files '*.cpp')
elif [ "$#" -gt 0 ]; then
  files=("$@")
else
  base=HEAD~1
  if git rev-parse -q --verify main >/dev/null && [ "$(git rev-parse HEAD)" != "$(git rev-parse main)" ]; then
    base=$(git merge-base HEAD main)
  fi
  mapfile -t changed < <({ git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.h'
    git ls-files --others --exclude-standard -- '*.cpp' '*.h'; } | sort -u)
  files=()
  for f in "${changed[@]}"; do
    case "$f" in
      *.h) [ -f "${f%.h}.cpp" ] && files+=("${f%.h}.cpp") ;;
      *) files+=("$f") ;;
    esac
  done
  mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | grep -v '^$' || true)
fi
# Only files the build knows (generated and stray files have no flags).
known=()
for f in "${files[@]}"; do
  grep -q "\"file\": \"$PWD/$f\"" "$db/compile_commands.json" && known+=("$f")
done
if [ "${#known[@]}" -eq 0 ]; then
  echo "tidy: no C++ source to check"
  exit 0
fi
echo "tidy: ${#known[@]} file(s)"
printf '%s\0' "${known[@]}" |
  xargs -0 -n 1 -P "${JOBS:-2}" clang-tidy -p "$db" --quiet --warnings-as-errors='*' 2> >(grep -v "warnings generated\|^Suppressed\|non-user code\|-header-filter\|-system-headers" >&2)
