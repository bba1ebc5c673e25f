# Sourced by scripts/bench following: the runs it makes of the simulated world, read back from
# their metrics files (one CSV of sim/world-metrics each, header and one row).
#
# A manifest has one line per run, its fields separated by tabs: the row it belongs to
# ("alone (faults)"), its seed ("-" for a row without faults), its metrics CSV and its output.

# following_held MANIFEST: for each row, in the manifest's order, how many of its runs held
# (ended behind the right walker: end_behind "yes"), out of how many, with each run's seed and
# why following ended ("following to the end" when it did not end within the scenario).
following_held() {
  awk -F'\t' '
    function outcome(csv, output,   line, n, i, head, cell, behind, why) {
      n = 0
      while ((getline line < csv) > 0) {
        ++n
        if (n == 1) { split(line, head, ","); continue }
        split(line, cell, ",")
        for (i in head) { if (head[i] == "end_behind") behind = cell[i]; if (head[i] == "end_reason") why = cell[i] }
      }
      close(csv)
      if (n < 2 || behind == "") { held_now = 0; return "no metrics (" output ")" }
      if (why == "-") why = "following to the end"
      held_now = behind == "yes"
      return (held_now ? "held, " : "not held, ") why
    }
    {
      row = $1
      if (!(row in runs)) order[++rows] = row
      said = outcome($3, $4)
      ++runs[row]; held[row] += held_now
      seeds[row] = seeds[row] (seeds[row] == "" ? "" : " ") $2
      each[row] = each[row] (each[row] == "" ? "" : "; ") ($2 == "-" ? "" : "seed " $2 ": ") said
    }
    END {
      for (k = 1; k <= rows; ++k) {
        row = order[k]
        width = length(row) > width ? length(row) : width
      }
      for (k = 1; k <= rows; ++k) {
        row = order[k]
        printf "  %-*s  %d of %d held%s: %s\n", width, row, held[row], runs[row],
          seeds[row] ~ /^-( -)*$/ ? "" : " (seeds " seeds[row] ")", each[row]
      }
    }
  ' "$1"
}
