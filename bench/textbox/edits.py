#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The edit table side by side: this build's bench_edits_now and an earlier build's, run one after the
other for each text, one text at a time (a 1 GB text needs about 3 GB while it runs).

    edits.py BUILD_DIR [SHAPE:MEGABYTES ...]     (default: lines:1 lines:100 line:1 line:100)

Prints, for each edit and place, the median in ms of both builds at each size, their ratio, and
whether this build stays within twice its 1 MB figure plus 1 ms."""
import subprocess
import sys

build = sys.argv[1]
texts = sys.argv[2:] or ["lines:1", "lines:100", "line:1", "line:100"]
peers = {"after": f"{build}/bench/textbox/bench_edits_now", "before": f"{build}/bench/textbox/bench_edits_baseline"}
results = {}  # (shape, mb, who) -> {(edit, place): ms}
for text in texts:
    shape, mb = text.split(":")
    for who, exe in peers.items():
        out = subprocess.run([exe, shape, mb], capture_output=True, text=True, check=True).stdout
        rows = {}
        for line in out.splitlines():
            edit, place, ms = line.split("\t")
            rows[(edit, place)] = float(ms)
        results[(shape, int(mb), who)] = rows
        print(f"# ran {who} on {shape} {mb} MB", file=sys.stderr, flush=True)

for shape in dict.fromkeys(t.split(":")[0] for t in texts):
    sizes = sorted({mb for (s, mb, _) in results if s == shape})
    print(f"\n{shape} ({'41-byte lines' if shape == 'lines' else 'one line'}): median ms, before / after")
    print("| edit | place | " + " | ".join(f"{mb} MB before | {mb} MB after" for mb in sizes) + " | within 2x(1 MB)+1 ms |")
    print("|---|---|" + "---|---|" * len(sizes) + "---|")
    keys = list(results[(shape, sizes[0], "after")].keys())
    for key in keys:
        cells = []
        within = True
        base = results.get((shape, 1, "after"), {}).get(key)
        for mb in sizes:
            b = results[(shape, mb, "before")].get(key, float("nan"))
            a = results[(shape, mb, "after")].get(key, float("nan"))
            cells += [f"{b:.2f}", f"{a:.2f}"]
            if base is not None and a > 2 * base + 1:
                within = False
        print(f"| {key[0]} | {key[1]} | " + " | ".join(cells) + f" | {'yes' if within else 'NO'} |")
