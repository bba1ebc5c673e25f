#!/usr/bin/env bash
# doc_repeats.sh against small texts: each kind of repeat it must find, named by its two
# lines, and a text that uses a short phrase again (also in code and a table), which it must
# let pass.
#   doc_repeats_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/doc_repeats.sh
fixtures=$here/fixtures
failed=0

# expect FIXTURE STATUS [LINE ...]: doc_repeats.sh on FIXTURE exits with STATUS and, when
# lines are given, reports exactly those places (each "FIXTURE:A and line B: ...").
expect() {
  local fixture=$1 status=$2
  shift 2
  local out rc want got
  out=$("$check" "$fixtures/$fixture" 2>/dev/null)
  rc=$?
  if [ "$rc" -ne "$status" ]; then
    echo "FAIL $fixture: exit status $rc, expected $status; it printed:" >&2
    printf '%s\n' "$out" >&2
    failed=1
    return
  fi
  [ "$status" -eq 0 ] && { echo "ok   $fixture passes"; return; }
  want=$(printf '%s\n' "$@")
  got=$(printf '%s\n' "$out" | sed -n "s|^.*$fixture:\([0-9]*\) and line \([0-9]*\):.*|\1 \2|p")
  if [ "$got" != "$want" ]; then
    echo "FAIL $fixture: reported the lines" >&2
    printf '  %s\n' "${got:-(none)}" >&2
    echo "  expected" >&2
    printf '  %s\n' "$@" >&2
    failed=1
    return
  fi
  echo "ok   $fixture: $(printf '%s\n' "$out" | head -n 1 | sed "s|^.*/||")"
}

expect repeated_paragraph.md.txt 1 "5 10"
expect spliced_sentence.md.txt 1 "6 8"
expect opening_twice.md.txt 1 "3 5"
expect short_phrases.md.txt 0

# A wrong argument is refused, not taken for a clean text.
if "$check" "$fixtures/no-such-file.md" >/dev/null 2>&1; then
  echo "FAIL a missing file passed" >&2
  failed=1
else
  echo "ok   a missing file is refused"
fi
exit "$failed"
