#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# rq54-copy against peers that write the same amount durably, measured side by side in one run:
# `cat SRC > DST; sync`, a durable copy `dd bs=1M conv=fsync`, the same massage by
# `tr -d a | tr n X` followed by a sync of its output, and, with OLD=path, another build's
# rq54-copy (the one before a change). On 10 MB and 100 MB of short CR LF lines, a 100 MB single
# line, 10 million empty lines, 100 MB where every character is multi-byte, 1 GB and 4 GB. Each
# command runs cold (after `sync; echo 3 > /proc/sys/vm/drop_caches`, so that the source comes from
# the disk; where the caches cannot be dropped, after a sync and a pause of PAUSE seconds instead)
# and warm (right after the same command ran). The commands take turns, their order turning from
# round to round. Prints the medians of ROUNDS rounds, rq54-copy's ratios to its peers (targets:
# at most 1.05 times cat + sync, at most 1.0 times dd, at most 1.0 times tr) and the peak memory of
# each (target for rq54-copy: at most 64 MiB at every size).
#
# Then, on the 1 GB file (or the largest chosen), the two paths that involve no disk, warm:
# from the page cache to /dev/null against `cat SRC > /dev/null`, in GB/s, and through pipes,
# `cat SRC | rq54-copy - - > /dev/null` against `cat SRC | cat > /dev/null` (target: 1.0).
#
# Before the timing, rq54-copy's output is compared byte for byte with tr's, and, on the files of
# 100 MB and less, with the window's whole-text path (whole-text-copy) on the file as it is and on a
# copy holding malformed bytes.
#
#   bench/copying/copy-at-scale.sh [BUILD_DIR [WORK_DIR]] (defaults: build, BUILD_DIR/bench-scale)
#   SIZES="10M 100M line100M empty10M multibyte100M 1G 4G" chooses the files (default: all of them)
#   ROUNDS=5 PAUSE=6 set the rounds and the pause before a cold run where caches cannot be dropped
#   COPY=other/build/rq54-copy measures another build's command; OLD=old/build/rq54-copy adds one
#   PEERS="cat dd tr" chooses the peers (default: all three)
#   KEEP=1 keeps the files (they are otherwise removed at the end: 4 GB files take room)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
work="${2:-$build/bench-scale}"
sizes="${SIZES:-10M 100M line100M empty10M multibyte100M 1G 4G}"
rounds="${ROUNDS:-5}"
pause="${PAUSE:-6}"
peers="${PEERS:-cat dd tr}"
copy="$(realpath "${COPY:-$build/rq54-copy}")"
old="${OLD:+$(realpath "$OLD")}"
make_text="$build/bench/copying/make-bench-text"
whole="$build/bench/copying/whole-text-copy"
for tool in /usr/bin/time dd tr cat "$copy" ${old:+"$old"} "$make_text" "$whole"; do
    command -v "$tool" >/dev/null || { echo "copy-at-scale: $tool not found (Debian package time; build the release preset)" >&2; exit 1; }
done
mkdir -p "$work"
cd "$work"
cleanup() { [[ -n "${KEEP:-}" ]] || rm -f in-*.txt out-*.txt; }
trap cleanup EXIT

if { sync && echo 3 > /proc/sys/vm/drop_caches; } 2>/dev/null; then
    cold_how="after sync and dropping the page cache"
    make_cold() { sync; echo 3 > /proc/sys/vm/drop_caches; }
else
    cold_how="after sync and a pause of $pause s (the page cache cannot be dropped here)"
    make_cold() { sync; sleep "$pause"; }
fi

make_file() {
    local name=$1 file=in-$1.txt
    [[ -s $file ]] && return
    case $name in
        10M) "$make_text" "$file" 10000000 210000 ;;
        100M) "$make_text" "$file" 100000000 2100000 ;;
        1G) "$make_text" "$file" 1000000000 21000000 ;;
        # Four times the 1 GB text: making it whole would hold 4 GB in memory.
        4G) make_file 1G && cat in-1G.txt in-1G.txt in-1G.txt in-1G.txt > "$file" ;;
        # The short lines joined into one by spaces, exactly 100 MB with its CR LF.
        line100M) make_file 100M && { head -c 99999998 in-100M.txt | tr '\r\n' '  '; printf '\r\n'; } > "$file" ;;
        empty10M) { yes $'\r' || true; } | head -n 10000000 > "$file" ;;
        # Two-, three- and four-byte characters only, 80 bytes of them in each line before its CR LF.
        multibyte100M) { yes $'\xc3\xa4\xc3\xb1\xc3\x9f\xc3\xa9\xe2\x82\xac\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x98\x80\xc3\xbc\xc4\x81\xc3\xb6\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x9a\x80\xc3\xa7\xc3\xa5\xc3\xb8\xc3\xa6\xc3\xab\xc3\xaf\xce\xb1\xce\xb2\xce\xb3\xce\xb4\xd0\xb6\xd1\x8f\xd1\x89\xd7\x90\xd7\x91\xd8\xa7\xd8\xa8\xf0\x9f\x92\xa1\xc3\xbf\r' || true; } |
                           head -n 1219512 > "$file" ;;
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

echo "rq54-copy:   $copy${old:+ (old: $old)}"
echo "rounds:      $rounds, the order turning; cold runs $cold_how, warm runs right after"
echo "load:        $(uptime)"
largest=
for name in $sizes; do
    make_file "$name"
    file=in-$name.txt
    [[ -z $largest || $(stat -c %s "$file") -gt $(stat -c %s "in-$largest.txt") ]] && largest=$name
    echo
    echo "file:        $name, $(describe "$file")"
    check_bytes "$name"
    commands=("$copy $file out-rq.txt")
    labels=("rq54-copy")
    if [[ -n $old ]]; then
        commands+=("$old $file out-old.txt")
        labels+=("old rq54-copy")
    fi
    for peer in $peers; do
        case $peer in
            cat) commands+=("cat $file > out-cat.txt && sync"); labels+=("cat + sync") ;;
            dd) commands+=("dd if=$file of=out-dd.txt bs=1M conv=fsync status=none"); labels+=("dd conv=fsync") ;;
            tr) commands+=("tr -d a < $file | tr n X > out-tr.txt && sync out-tr.txt"); labels+=("tr | tr + sync") ;;
            *) echo "copy-at-scale: no peer called $peer" >&2; exit 1 ;;
        esac
    done
    count=${#commands[@]}
    declare -A cold=() warm=()
    for ((r = 0; r < rounds; r++)); do
        for ((k = 0; k < count; k++)); do
            c=$(((k + r) % count))
            make_cold
            cold[$c]+="$(run_time "${commands[c]}") "
            warm[$c]+="$(run_time "${commands[c]}") "
        done
    done
    for ((c = 0; c < count; c++)); do
        # shellcheck disable=SC2086
        cold_median[c]=$(median ${cold[$c]})
        # shellcheck disable=SC2086
        warm_median[c]=$(median ${warm[$c]})
        peak[c]=$(peak_kib "${commands[c]}")
    done
    printf '                 %-10s %-10s %s\n' "cold (s)" "warm (s)" "peak memory"
    for ((c = 0; c < count; c++)); do
        printf '%-16s %7.3f    %7.3f    %6.1f MiB%s\n' "${labels[c]}" "${cold_median[c]}" "${warm_median[c]}" \
            "$(quotient "${peak[c]}" 1024)" "$( ((c == 0)) && echo " (target <= 64 MiB)")"
    done
    for ((c = 1; c < count; c++)); do
        case ${labels[c]} in
            "cat + sync") target="(target <= 1.05)" ;;
            "old rq54-copy") target="" ;;
            *) target="(target <= 1.0)" ;;
        esac
        printf '%-16s %7.2f    %7.2f    %s\n' "rq54-copy / ${labels[c]%% *}" \
            "$(quotient "${cold_median[0]}" "${cold_median[c]}")" "$(quotient "${warm_median[0]}" "${warm_median[c]}")" "$target"
    done
    unset cold warm
    rm -f out-*.txt
done

# No disk: the page cache to /dev/null, and through pipes, warm, medians of the same rounds.
[[ -n $largest ]] || exit 0
file=in-$largest.txt
bytes=$(stat -c %s "$file")
echo
echo "no disk:     $largest, warm, medians of $rounds"
cat "$file" > /dev/null
nodisk=("$copy $file /dev/null" "cat $file > /dev/null" "cat $file | $copy - - > /dev/null" "cat $file | cat > /dev/null")
nodisk_labels=("rq54-copy SRC /dev/null" "cat SRC > /dev/null" "cat SRC | rq54-copy - -" "cat SRC | cat")
if [[ -n $old ]]; then
    nodisk+=("$old $file /dev/null" "cat $file | $old - - > /dev/null")
    nodisk_labels+=("old rq54-copy SRC /dev/null" "cat SRC | old rq54-copy - -")
fi
declare -A times=()
for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#nodisk[@]}; k++)); do
        c=$(((k + r) % ${#nodisk[@]}))
        times[$c]+="$(run_time "${nodisk[c]}") "
    done
done
for ((c = 0; c < ${#nodisk[@]}; c++)); do
    # shellcheck disable=SC2086
    m[c]=$(median ${times[$c]})
    printf '%-30s %7.3f s  %6.2f GB/s\n' "${nodisk_labels[c]}" "${m[c]}" "$(awk -v b="$bytes" -v t="${m[c]}" 'BEGIN { print b / t / 1e9 }')"
done
printf '%-30s %7.2f\n' "to /dev/null, rq54-copy / cat" "$(quotient "${m[0]}" "${m[1]}")"
printf '%-30s %7.2f    (target <= 1.0)\n' "through pipes, rq54-copy / cat" "$(quotient "${m[2]}" "${m[3]}")"
