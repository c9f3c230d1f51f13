#!/usr/bin/env bash
# rq54-copy against two peers that write the same amount durably, measured side by side in one run:
# a durable copy, `dd bs=1M conv=fsync`, and the same massage by `tr -d a | tr n X` followed by a
# sync of its output. At 100 MB, 1 GB and 4 GB of short CR LF lines, a 100 MB single line and 10
# million empty lines. Each command runs cold (after a pause of PAUSE seconds, in which the memory
# earlier runs freed goes back to where it came from and must be found anew) and warm (right after
# the same command ran, so that the memory it freed is at hand). Prints the medians of ROUNDS rounds
# (the order of the commands turning from round to round), rq54-copy's ratios to its peers (targets:
# at most 1.2 times dd, at most 1.0 times tr) and the peak memory of each (target for rq54-copy:
# at most 64 MiB at every size).
#
# Before the timing, rq54-copy's output is compared byte for byte with tr's, and, on the files of
# 100 MB and less, with the window's whole-text path (whole-text-copy) on the file as it is and on a
# copy holding malformed bytes.
#
#   bench/copying/copy-at-scale.sh [BUILD_DIR [WORK_DIR]] (defaults: build, BUILD_DIR/bench-scale)
#   SIZES="100M 1G 4G line100M empty10M" chooses the files (default: all of them)
#   ROUNDS=5 PAUSE=6 set the rounds and the pause before each cold run, in seconds
#   COPY=other/build/rq54-copy measures another build's command against the same peers
#   KEEP=1 keeps the files (they are otherwise removed at the end: 4 GB files take room)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
work="${2:-$build/bench-scale}"
sizes="${SIZES:-100M 1G 4G line100M empty10M}"
rounds="${ROUNDS:-5}"
pause="${PAUSE:-6}"
copy="$(realpath "${COPY:-$build/rq54-copy}")"
make_text="$build/bench/copying/make-bench-text"
whole="$build/bench/copying/whole-text-copy"
for tool in /usr/bin/time dd tr "$copy" "$make_text" "$whole"; do
    command -v "$tool" >/dev/null || { echo "copy-at-scale: $tool not found (Debian package time; build the release preset)" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"
cleanup() { [[ -n "${KEEP:-}" ]] || rm -f in-*.txt out-*.txt; }
trap cleanup EXIT

make_file() {
    local name=$1 file=in-$1.txt
    [[ -s $file ]] && return
    case $name in
        100M) "$make_text" "$file" 100000000 2100000 ;;
        1G) "$make_text" "$file" 1000000000 21000000 ;;
        # Four times the 1 GB text: making it whole would hold 4 GB in memory.
        4G) make_file 1G && cat in-1G.txt in-1G.txt in-1G.txt in-1G.txt > "$file" ;;
        # The short lines joined into one by spaces, exactly 100 MB with its CR LF.
        line100M) make_file 100M && { head -c 99999998 in-100M.txt | tr '\r\n' '  '; printf '\r\n'; } > "$file" ;;
        empty10M) { yes $'\r' || true; } | head -n 10000000 > "$file" ;;
        *) echo "copy-at-scale: no file called $name" >&2; exit 1 ;;
    esac
}

describe() {
    local file=$1
    awk -v size="$(stat -c %s "$file")" -v lines="$(grep -c $'\r$' "$file" || true)" \
        'BEGIN { printf "%.1f MB, %d lines ending in CR LF", size / 1e6, lines }'
}

check_bytes() {
    local name=$1 file=in-$1.txt
    "$copy" "$file" out-rq.txt
    tr -d a < "$file" | tr n X > out-tr.txt
    cmp -s out-rq.txt out-tr.txt || { echo "copy-at-scale: rq54-copy and tr differ on $file" >&2; exit 1; }
    if (($(stat -c %s "$file") <= 100000000)); then
        "$whole" "$file" out-whole.txt
        cmp -s out-rq.txt out-whole.txt || { echo "copy-at-scale: rq54-copy and the whole-text path differ on $file" >&2; exit 1; }
        # Malformed sequences everywhere: a stray continuation byte for z, a cut-short one for Q.
        tr 'zQ' '\200\342' < "$file" > in-malformed.txt
        "$copy" in-malformed.txt out-rq.txt
        "$whole" in-malformed.txt out-whole.txt
        cmp -s out-rq.txt out-whole.txt || { echo "copy-at-scale: rq54-copy and the whole-text path differ on malformed $file" >&2; exit 1; }
        rm -f in-malformed.txt out-whole.txt
    fi
    echo "same bytes:  rq54-copy, tr$( (($(stat -c %s "$file") <= 100000000)) && echo " and the whole-text path (also with malformed bytes)")"
}

# Seconds one run of a command line takes.
run_time() {
    local start=$EPOCHREALTIME
    eval "$1"
    local end=$EPOCHREALTIME
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

quotient() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", a / b }'; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

peak_kib() { /usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null | tail -1; }

echo "rq54-copy:   $copy"
echo "rounds:      $rounds, the order turning; cold runs after sync and a pause of $pause s, warm runs right after"
for name in $sizes; do
    make_file "$name"
    file=in-$name.txt
    echo
    echo "file:        $name, $(describe "$file")"
    check_bytes "$name"
    commands=("$copy $file out-rq.txt"
              "dd if=$file of=out-dd.txt bs=1M conv=fsync status=none"
              "tr -d a < $file | tr n X > out-tr.txt && sync out-tr.txt")
    labels=("rq54-copy" "dd conv=fsync" "tr | tr + sync")
    declare -A cold=() warm=()
    for ((r = 0; r < rounds; r++)); do
        for ((k = 0; k < 3; k++)); do
            c=$(((k + r) % 3))
            sync
            sleep "$pause"
            cold[$c]+="$(run_time "${commands[c]}") "
            warm[$c]+="$(run_time "${commands[c]}") "
        done
    done
    for c in 0 1 2; do
        # shellcheck disable=SC2086
        cold_median[c]=$(median ${cold[$c]})
        # shellcheck disable=SC2086
        warm_median[c]=$(median ${warm[$c]})
        peak[c]=$(peak_kib "${commands[c]}")
    done
    printf '             %-10s %-10s %s\n' "cold (s)" "warm (s)" "peak memory"
    for c in 0 1 2; do
        printf '%-16s %7.3f    %7.3f    %6.1f MiB%s\n' "${labels[c]}" "${cold_median[c]}" "${warm_median[c]}" \
            "$(quotient "${peak[c]}" 1024)" "$( ((c == 0)) && echo " (target <= 64 MiB)")"
    done
    printf '%-16s %7.2f    %7.2f    (target <= 1.2)\n' "rq54-copy / dd" \
        "$(quotient "${cold_median[0]}" "${cold_median[1]}")" "$(quotient "${warm_median[0]}" "${warm_median[1]}")"
    printf '%-16s %7.2f    %7.2f    (target <= 1.0)\n' "rq54-copy / tr" \
        "$(quotient "${cold_median[0]}" "${cold_median[2]}")" "$(quotient "${warm_median[0]}" "${warm_median[2]}")"
    unset cold warm
    rm -f out-rq.txt out-dd.txt out-tr.txt
done
