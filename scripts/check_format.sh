#!/usr/bin/env bash
# Fails when the pinned clang-format (clang-format-19, the version of the compiler the tests use)
# would change a C++ file of the tree, and lists those files; `clang-format-19 -i FILE` mends one.
# With an argument, checks the C++ files under that folder instead of the tree's own.
set -euo pipefail
root="${1:-$(dirname "$0")/..}"
cd "$root"
# .clang-format sits at the top of the tree, so that an editor's formatter finds it too.
mapfile -d '' files < <(find . \( -name build -o -name .git -o -name .venv \) -prune -o \
                        -type f \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
unformatted=()
for f in "${files[@]}"; do
  clang-format-19 --style=file "$f" | cmp -s - "$f" || unformatted+=("${f#./}")
done
if ((${#unformatted[@]})); then
  printf 'not formatted as .clang-format says: %s\n' "${unformatted[@]}" >&2
  exit 1
fi
