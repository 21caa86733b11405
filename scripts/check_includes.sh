#!/usr/bin/env bash
# Fails when a server source includes against the folder order written in
# README.md (Layout): a folder includes "quelvanix.h", its own headers and the
# public headers (<folder>/<folder>.h, <folder>/<folder>_types.h) of the folders
# to its left; runtime, which holds the process start-up, may include every
# public header. No include climbs out with "../".
# Usage: scripts/check_includes.sh [source root, default _SRC]
set -euo pipefail
root="${1:-$(dirname "$0")/../_SRC}"
order=(storage catalog entry select engine kernels analytic runtime)

rank() {
  local i
  for i in "${!order[@]}"; do
    if [ "${order[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}

bad=0
while IFS= read -r file; do
  folder="$(basename "$(dirname "$file")")"
  own="$(rank "$folder")"
  if [ "$own" -lt 0 ]; then
    echo "$file: folder '$folder' is not in the folder order" >&2
    bad=1
    continue
  fi
  while IFS= read -r hit; do
    line="${hit%%:*}"
    inc="$(sed -E 's/^[^"]*"([^"]*)".*/\1/' <<<"${hit#*:}")"
    why=""
    case "$inc" in
      *../*) why="climbs out with ../" ;;
      quelvanix.h | common.h) ;;
      "$folder"/*) ;;
      */*)
        dep="${inc%%/*}"
        name="${inc#*/}"
        dep_rank="$(rank "$dep")"
        if [ "$dep_rank" -lt 0 ]; then
          why="names no server folder"
        elif [ "$name" != "$dep.h" ] && [ "$name" != "${dep}_types.h" ]; then
          why="private header of $dep"
        elif [ "$folder" != runtime ] && [ "$dep_rank" -ge "$own" ]; then
          why="$folder may not include $dep (the order is ${order[*]})"
        fi
        ;;
      *) why="names no folder" ;;
    esac
    if [ -n "$why" ]; then
      echo "$file:$line: #include \"$inc\": $why" >&2
      bad=1
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$root" -mindepth 2 -maxdepth 2 -type f \( -name '*.cpp' -o -name '*.h' \) | sort)

if [ "$bad" -ne 0 ]; then
  echo "include check failed" >&2
  exit 1
fi
echo "include check passed"
