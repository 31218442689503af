#!/usr/bin/env bash
# Static analysis beside the second compiler: clang-tidy with the checks of
# .clang-tidy over every deliverable source, with the compile commands of the
# clang builds (scripts/build-clang.sh makes them) for x86 and x64. It first
# shows that it catches a planted fault (tests/tidy/planted_fault.cpp), so a
# tool that checks nothing cannot pass. BUILD_ROOT as in build.sh.
set -eu
cd "$(dirname "$0")/.."
root=${BUILD_ROOT:-build}
tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
if [ -z "$tidy" ]; then
  echo "tidy.sh: clang-tidy is not installed (bash scripts/install-deps.sh)" >&2
  exit 1
fi

planted=tests/tidy/planted_fault.cpp
if "$tidy" --quiet "$planted" -- -std=c++17 >/dev/null 2>&1; then
  echo "tidy.sh: the planted fault in $planted was not reported" >&2
  exit 1
fi

status=0
for arch in x86 x64; do
  commands=$root/clang-$arch/compile_commands.json
  if [ ! -f "$commands" ]; then
    echo "tidy.sh: no $commands (run scripts/build-clang.sh first)" >&2
    exit 1
  fi
  sources=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$commands" | sort -u)
  report=$root/clang-$arch/tidy.log
  if ! printf '%s\n' "$sources" |
      xargs -P "$(nproc)" -n 4 "$tidy" --quiet -p "$root/clang-$arch" >"$report" 2>&1; then
    grep -E "warning:|error:" "$report" | sort -u >&2 || cat "$report" >&2
    echo "tidy.sh: findings in the $arch sources (full report: $report)" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "tidy.sh: the deliverables' sources are clean for x86 and x64"
exit $status
