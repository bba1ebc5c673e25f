#!/usr/bin/env bash
# Finds Markdown texts that say the same thing twice: a paragraph kept in two versions after a
# merge, a sentence that starts again in the middle of another, an opening line under the
# title that the next paragraph says once more.
#   doc_repeats.sh [--skip FOLDER] [FILE or FOLDER ...]
#       (default: every *.md of the repository this script is in; folders named build*,
#       third_party, node_modules or starting with a dot are left out, and so is each
#       --skip FOLDER, given as the FOLDER searched spells it, such as a build tree)
# Prose only: fenced and indented code, tables and headings are left out. Words are compared
# lower-cased, punctuation ignored. A place is reported as "FILE:LINE and LINE: ..." when
#   - three or more runs of DOC_REPEAT_WORDS words (7) stand twice in one file, linking the
#     same two paragraphs (a repeated run of 9 words is three such runs), or
#   - the file's first two paragraphs share a run of DOC_OPENING_WORDS words (5).
# A short phrase used again (a name, "the standby heartbeat with zero wheel targets") is no
# repeat. A FILE named on the command line is read whatever its name. Exits 1 when it
# reports anything, 2 on a wrong argument.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
run_words=${DOC_REPEAT_WORDS:-7}
opening_words=${DOC_OPENING_WORDS:-5}
case "$run_words$opening_words" in
  *[!0-9]*) echo "doc_repeats: DOC_REPEAT_WORDS and DOC_OPENING_WORDS are whole numbers" >&2; exit 2 ;;
esac
case "${1:-}" in
  -h | --help) sed -n '2,/^set -/{/^#/s/^# \{0,1\}//p}' "$0"; exit 0 ;;
esac

files=()
skips=()
markdown_under() {
  local skip=()
  for s in "${skips[@]}"; do skip+=(-o -path "${s%/}"); done
  find "$1" -mindepth 1 \( -name '.*' -o -name 'build' -o -name 'build[-_.]*' -o -name third_party \
    -o -name node_modules "${skip[@]}" \) -prune -o -type f -name '*.md' -print | LC_ALL=C sort
}
args=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --skip) [ "$#" -ge 2 ] || { echo "doc_repeats: --skip needs a folder" >&2; exit 2; }
      skips+=("$2"); shift 2 ;;
    -*) echo "doc_repeats: unknown option $1" >&2; exit 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
[ "${#args[@]}" -gt 0 ] || args=("$root")
for arg in "${args[@]}"; do
  if [ -d "$arg" ]; then
    while IFS= read -r f; do files+=("$f"); done < <(markdown_under "$arg")
  elif [ -f "$arg" ]; then
    files+=("$arg")
  else
    echo "doc_repeats: no file or folder $arg" >&2
    exit 2
  fi
done
[ "${#files[@]}" -gt 0 ] || { echo "doc_repeats: no Markdown files in ${args[*]}" >&2; exit 2; }

report=$(awk -v K="$run_words" -v O="$opening_words" -v root="$root/" '
  function name_of(path) { return index(path, root) == 1 ? substr(path, length(root) + 1) : path }

  # One prose line: its words, each with its line and paragraph.
  function take(text,   s, n, i, w) {
    s = tolower(text)
    gsub(/[^a-z0-9_'\'']+/, " ", s)
    n = split(s, parts, " ")
    for (i = 1; i <= n; i++) {
      w = parts[i]
      sub(/^'\''+/, "", w); sub(/'\''+$/, "", w)
      if (w == "") continue
      nw++; word[nw] = w; wline[nw] = FNR; wpara[nw] = para
      if (first_para < 0) first_para = para
      else if (second_para < 0 && para != first_para) second_para = para
    }
  }

  function run_at(i, k,   key, j) {
    key = word[i]
    for (j = 1; j < k; j++) key = key " " word[i + j]
    return key
  }

  # The file read: its repeated runs, then its opening.
  function judge(   i, j, key, n, s, pair, a, b) {
    if (file == "") return
    delete starts; delete links; delete linked_at
    for (i = 1; i + K - 1 <= nw; i++) {
      key = run_at(i, K)
      if (key in starts) {
        n = split(starts[key], s, " ")
        for (j = 1; j <= n; j++) {
          if (i - s[j] < K) continue      # overlapping runs of one place
          pair = wpara[s[j]] SUBSEP wpara[i]
          links[pair]++
          if (!(pair in linked_at)) linked_at[pair] = wline[s[j]] " " wline[i]
        }
        starts[key] = starts[key] " " i
      } else {
        starts[key] = i
      }
    }
    for (pair in links)
      if (links[pair] >= 3) {
        split(linked_at[pair], at, " ")
        printf "%s:%d and line %d: %d runs of %d words in both\n", name_of(file), at[1], at[2], links[pair], K
      }
    # The opening: the first two paragraphs share a run of O words.
    if (first_para >= 0 && second_para >= 0) {
      delete opening
      for (i = 1; i + O - 1 <= nw; i++) {
        if (wpara[i] != first_para || wpara[i + O - 1] != first_para) continue
        opening[run_at(i, O)] = wline[i]
      }
      for (i = 1; i + O - 1 <= nw; i++) {
        if (wpara[i] != second_para || wpara[i + O - 1] != second_para) continue
        key = run_at(i, O)
        if (key in opening) {
          printf "%s:%d and line %d: the first two paragraphs both say \"%s\"\n", name_of(file), opening[key], wline[i], key
          break
        }
      }
    }
  }

  FNR == 1 {
    judge()
    file = FILENAME; nw = 0; para = 0; fenced = 0; code = 0; blank = 1
    first_para = -1; second_para = -1
  }
  {
    line = $0
    if (line ~ /^[ \t]*(```|~~~)/) { fenced = !fenced; para++; blank = 0; next }
    if (fenced) next
    if (line ~ /^[ \t]*$/) { if (!blank) para++; blank = 1; next }
    # An indented code block starts after a blank line and holds its blank lines.
    if (line ~ /^(    |\t)/ && (blank || code)) { code = 1; blank = 0; next }
    code = 0
    if (line ~ /^[ \t]*(\||#)/) { para++; blank = 1; next }   # a table row or a heading
    blank = 0
    take(line)
  }
  END { judge() }
' "${files[@]}" | LC_ALL=C sort -t: -k1,1 -k2,2n)

if [ -n "$report" ]; then
  printf '%s\n' "$report"
  echo "doc_repeats: $(printf '%s\n' "$report" | wc -l) place(s) say the same thing twice in ${#files[@]} Markdown file(s); keep one version of each" >&2
  exit 1
fi
echo "doc_repeats: no text says the same thing twice in ${#files[@]} Markdown file(s)"
