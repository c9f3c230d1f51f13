#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# rq54-copy against `tr -d a | tr n X` on the same 100 MB file of 2.1 million short UTF-8 lines,
# timed side by side: in each round hyperfine runs both once, the order alternating from round to
# round, each run after a `sync` so that neither pays for the other's unwritten pages. Prints the
# medians, their ratio (target: at most 1.0; rq54-copy's time includes its sync to disk, tr's does
# not) and rq54-copy's peak memory (target: at most 64 MiB, at any size). copy-at-scale.sh beside
# it measures larger files, cold and warm, against durable peers.
#
#   bench/copying/copy-vs-tr.sh [BUILD_DIR [WORK_DIR]] (defaults: build, BUILD_DIR/bench-copying)
#   ROUNDS=15 sets the number of rounds (default 11).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
work="${2:-$build/bench-copying}"
rounds="${ROUNDS:-11}"
copy="$build/rq54-copy"
make_text="$build/bench/copying/make-bench-text"
for tool in hyperfine /usr/bin/time "$copy" "$make_text"; do
    command -v "$tool" >/dev/null || { echo "copy-vs-tr: $tool not found (Debian packages hyperfine and time; build the release preset)" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"

if [[ ! -s in.txt ]]; then
    "$make_text" in.txt 100000000 2100000
fi
size=$(stat -c %s in.txt)
lines=$(grep -c $'\r$' in.txt || true)

# Both give the same bytes, or the comparison means nothing.
"$copy" in.txt out-rq54.txt
tr -d a < in.txt | tr n X > out-tr.txt
cmp -s out-rq54.txt out-tr.txt || { echo "copy-vs-tr: the two outputs differ" >&2; exit 1; }

rq_cmd="$copy in.txt out-rq54.txt"
tr_cmd="tr -d a < in.txt | tr n X > out-tr.txt"
rq_times=()
tr_times=()
for ((r = 0; r < rounds; r++)); do
    if ((r % 2)); then order=("$tr_cmd" "$rq_cmd"); else order=("$rq_cmd" "$tr_cmd"); fi
    hyperfine --style none --runs 1 --prepare sync --export-csv round.csv "${order[@]}" >/dev/null
    while IFS=, read -r command mean _; do
        case "$command" in
            "$rq_cmd") rq_times+=("$mean") ;;
            "$tr_cmd") tr_times+=("$mean") ;;
        esac
    done < <(tail -n +2 round.csv)
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rq_median=$(median "${rq_times[@]}")
tr_median=$(median "${tr_times[@]}")
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.1f .. %.1f", lo * 1000, hi * 1000 }'; }
rq_spread=$(spread "${rq_times[@]}")
tr_spread=$(spread "${tr_times[@]}")

sync
rq_peak_kib=$(/usr/bin/time -f %M "$copy" in.txt out-rq54.txt 2>&1 >/dev/null | tail -1)
sync
tr_peak_kib=$(/usr/bin/time -f %M sh -c "$tr_cmd" 2>&1 >/dev/null | tail -1)

awk -v size="$size" -v lines="$lines" -v rounds="$rounds" -v rq="$rq_median" -v tr="$tr_median" \
    -v rqpeak="$rq_peak_kib" -v trpeak="$tr_peak_kib" -v rqspread="$rq_spread" -v trspread="$tr_spread" 'BEGIN {
    printf "file:            %.1f MB, %d lines ending in CR LF\n", size / 1e6, lines
    printf "rounds:          %d, interleaved, sync before each run\n", rounds
    printf "rq54-copy:       median %.1f ms (%s ms; sync to disk included)\n", rq * 1000, rqspread
    printf "tr -d a | tr n X: median %.1f ms (%s ms)\n", tr * 1000, trspread
    printf "ratio:           %.2f (rq54-copy / tr, target <= 1.0)\n", rq / tr
    printf "peak memory:     rq54-copy %.1f MiB = %.2f x the file (target <= 64 MiB); tr pipeline %.1f MiB\n",
           rqpeak / 1024, rqpeak * 1024 / size, trpeak / 1024
}'
