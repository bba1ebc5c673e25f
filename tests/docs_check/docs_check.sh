#!/usr/bin/env bash
# Every folder that a table in the READMEs or docs/ names, and every script they name anywhere,
# must exist, so what a newcomer reads first cannot point at something moved or removed. A
# table row names a folder as a backticked path ending in "/" (or as the first cell of a table
# whose first column is headed "folder"); a script is a backticked `scripts/NAME` (its
# arguments after a space are left alone). A folder is
# looked for beside the README that names it, then from the top of the repository.
#   docs_check.sh [REPOSITORY]    (default: the repository this script is in)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

files=()
[ -f README.md ] && files+=(README.md)
while IFS= read -r f; do files+=("$f"); done < <(
  find . -path ./build -prune -o -path './build*' -prune -o -path ./.git -prune -o \
    \( -name README.md -o -path './docs/*.md' \) -type f -print | sed 's|^\./||' | grep -vx README.md | sort)

# One line per name found: FILE<TAB>LINE<TAB>KIND<TAB>NAME
list_names() {
  awk -v file="$1" '
    function cells(line, out) {
      gsub(/\\\|/, "", line)             # an escaped pipe is text, not a cell border
      sub(/^[ \t]*\|/, "", line); sub(/\|[ \t]*$/, "", line)
      return split(line, out, "|")
    }
    function tokens(text, out,   n) {
      n = 0
      while (match(text, /`[^`]+`/)) {
        out[++n] = substr(text, RSTART + 1, RLENGTH - 2)
        text = substr(text, RSTART + RLENGTH)
      }
      return n
    }
    /^[ \t]*\|/ {
      header = !intable
      if (header) {                         # the header row names its columns
        intable = 1; n = cells($0, c); h = c[1]; gsub(/[ \t`]/, "", h)
        folder_column = (tolower(h) == "folder")
      }
      if ($0 ~ /^[ \t]*\|[ \t:|-]*$/) next   # the separator row
      n = cells($0, c)
      for (i = 1; i <= n; i++) {
        m = tokens(c[i], t)
        for (j = 1; j <= m; j++) {
          split(t[j], w, " "); name = w[1]
          if (name ~ /^scripts\/[A-Za-z0-9_.\/-]+$/) print file "\t" NR "\tscript\t" name
          else if (name ~ /^\.?[A-Za-z0-9_][A-Za-z0-9_.\/-]*\/$/) print file "\t" NR "\tfolder\t" name
          else if (i == 1 && folder_column && !header && name ~ /^\.?[A-Za-z0-9_][A-Za-z0-9_.\/-]*$/) print file "\t" NR "\tfolder\t" name
        }
      }
      next
    }
    {                                       # outside tables: the scripts named in backticks
      intable = 0
      m = tokens($0, t)
      for (j = 1; j <= m; j++) {
        split(t[j], w, " "); name = w[1]
        if (name ~ /^scripts\/[A-Za-z0-9_.\/-]+$/) print file "\t" NR "\tscript\t" name
      }
    }
  ' "$1"
}

missing=0
checked=0
for f in "${files[@]}"; do
  here=$(dirname "$f")
  while IFS=$'\t' read -r file line kind name; do
    checked=$((checked + 1))
    case "$kind" in
      script) [ -f "$name" ] && continue ;;
      folder) { [ -d "$here/$name" ] || [ -d "$name" ]; } && continue ;;
    esac
    echo "$file:$line: $kind $name does not exist" >&2
    missing=$((missing + 1))
  done < <(list_names "$f")
done

if [ "$missing" -gt 0 ]; then
  echo "docs_check: $missing name(s) in the READMEs and docs/ do not exist (of $checked checked)" >&2
  exit 1
fi
echo "docs_check: all $checked folder and script names in ${#files[@]} files exist"
