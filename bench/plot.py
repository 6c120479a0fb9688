#!/usr/bin/env python3
"""Draws lfm_bench's CSV as PNG charts.

    python3 bench/plot.py docs/bench/results.csv [--out docs/bench]

Writes, into the output directory:
  throughput-<workload>.png   Mops/s against threads, one line per map (bars: min..max of the runs)
  memory-W-grow.png           bytes per entry at rest and at the peak of growth, per thread count
                              (memory-W-grow64.png the same for the 64-bit keys)
  memory-W-churn.png          resident memory growth during the churn, per thread count
  latency-L-grow.png          find and insert latency percentiles while the table grows
  ratio-W-collide.png         W-collide's pairs/s over W-collide-spread's, per map, against threads
  captions.md                 one caption per chart, with the machine and the reproducing command
Every chart also carries the machine and the command in its footer.
"""

import argparse
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

THROUGHPUT = ["W-mix", "W-read", "W-read-wide", "W-grow", "W-churn", "W-dense", "W-stride12",
              "W-stride16", "W-collide", "W-collide-spread", "W-mix64", "W-read64", "W-grow64"]
# Workloads whose memory columns are bytes per entry (the others: MiB of growth).
GROW = ("W-grow", "W-grow64")
STYLE = {
    "ours": dict(color="#d62728", marker="o", linewidth=2.5),
    "ours_mixing": dict(color="#ff7f0e", marker="P", linewidth=2.5),
    "tbb": dict(color="#1f77b4", marker="s"),
    "cuckoo": dict(color="#2ca02c", marker="^"),
    "xenium": dict(color="#9467bd", marker="D"),
    "std_shared_mutex": dict(color="#8c564b", marker="v"),
    "limit": dict(color="#7f7f7f", marker="x", linestyle="--"),
}


def read(path):
    meta, lines = {}, []
    with open(path, newline="") as f:
        for line in f:
            if line.startswith("#"):
                key, _, value = line[1:].strip().partition(":")
                meta[key.strip()] = value.strip()
            else:
                lines.append(line)
    return meta, list(csv.DictReader(lines))


def num(row, key, default=None):
    value = row.get(key, "")
    try:
        return float(value)
    except (TypeError, ValueError):
        return default


def footer(fig, meta):
    text = "machine: {}, {}\ncommand: {}\nmap headers: {}".format(
        meta.get("machine", "?"), meta.get("date", "?"), meta.get("command", "?"),
        meta.get("map headers", "?"))
    fig.text(0.01, 0.005, text, fontsize=7, va="bottom", ha="left", family="monospace")


def save(fig, meta, path, bottom):
    """Leaves room at the bottom for the footer, adds it, writes the chart to path and closes it."""
    fig.subplots_adjust(bottom=bottom)
    footer(fig, meta)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def maps_in(rows):
    seen = []
    for r in rows:
        if r["map"] not in seen:
            seen.append(r["map"])
    return seen


def plot_throughput(rows, meta, workload, out):
    wr = [r for r in rows if r["workload"] == workload]
    if not wr:
        return None
    fig, ax = plt.subplots(figsize=(8, 5.2))
    capped = False
    for m in maps_in(wr):
        mr = sorted((r for r in wr if r["map"] == m), key=lambda r: int(r["threads"]))
        t = [int(r["threads"]) for r in mr]
        avg = [num(r, "mops_avg") for r in mr]
        lo = [a - num(r, "mops_min", a) for a, r in zip(avg, mr)]
        hi = [num(r, "mops_max", a) - a for a, r in zip(avg, mr)]
        label = m
        if any(num(r, "completed_fraction", 1.0) < 1.0 for r in mr):
            label += " (capped runs)"
            capped = True
        ax.errorbar(t, avg, yerr=[lo, hi], label=label, capsize=3, **STYLE.get(m, {}))
    ax.set_yscale("log")
    ax.set_xlabel("threads")
    ax.set_ylabel("Mops/s (log scale; average, bars min..max)")
    ax.set_xticks(sorted({int(r["threads"]) for r in wr}))
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="best")
    title = "{}: throughput against threads".format(workload)
    if capped:
        title += "\n(capped: a run stopped at the time cap; rate over the operations it completed)"
    ax.set_title(title, fontsize=10)
    path = save(fig, meta, os.path.join(out, "throughput-{}.png".format(workload)), bottom=0.22)
    return path, "{}: Mops/s against the thread count for every map (log scale).".format(workload)


def plot_memory(rows, meta, workload, out):
    wr = [r for r in rows if r["workload"] == workload and num(r, "rss_peak_bytes") is not None]
    if not wr:
        return None
    maps = maps_in(wr)
    threads = sorted({int(r["threads"]) for r in wr})
    fig, ax = plt.subplots(figsize=(9, 5.2))
    width = 0.8 / max(1, len(maps))
    for i, m in enumerate(maps):
        xs, rest, peak = [], [], []
        for j, t in enumerate(threads):
            r = next((r for r in wr if r["map"] == m and int(r["threads"]) == t), None)
            if r is None:
                continue
            xs.append(j + (i - (len(maps) - 1) / 2) * width)
            if workload in GROW:
                rest.append(num(r, "rest_bytes_per_entry", 0))
                peak.append(num(r, "peak_bytes_per_entry", 0))
            else:
                rest.append(num(r, "rss_rest_bytes", 0) / 2**20)
                peak.append(num(r, "rss_peak_bytes", 0) / 2**20)
        color = STYLE.get(m, {}).get("color")
        ax.bar(xs, peak, width, color=color, alpha=0.35)
        ax.bar(xs, rest, width, color=color, label=m)
    ax.set_xticks(range(len(threads)))
    ax.set_xticklabels([str(t) for t in threads])
    ax.set_xlabel("threads")
    if workload in GROW:
        ax.set_ylabel("resident bytes per entry")
        ax.set_title("{}: resident memory per entry; solid at rest after the run, "
                     "pale at the peak of growth".format(workload), fontsize=10)
        caption = ("{}: resident bytes per entry above the baseline taken before the map was "
                   "built, at rest (solid) and at the peak during growth (pale).".format(workload))
    else:
        ax.set_ylabel("resident memory growth, MiB")
        ax.set_title("W-churn: resident memory growth during the run; solid after the run, "
                     "pale peak", fontsize=10)
        caption = ("W-churn: resident memory growth during the churn (above the baseline taken "
                   "after the map was built), after the run (solid) and peak (pale).")
    ax.grid(True, axis="y", alpha=0.3)
    ax.legend(fontsize=8)
    path = save(fig, meta, os.path.join(out, "memory-{}.png".format(workload)), bottom=0.22)
    return path, caption


def plot_latency(rows, meta, out):
    wr = [r for r in rows if r["workload"] == "L-grow" and num(r, "find_p50_ns") is not None]
    if not wr:
        return None
    maps = maps_in(wr)
    fig, axes = plt.subplots(1, 2, figsize=(12, 5.4))
    for ax, op, keys in (
            (axes[0], "find", ["find_p50_ns", "find_p99_ns", "find_p999_ns", "find_max_ns"]),
            (axes[1], "insert", ["insert_p50_ns", "insert_p99_ns", "insert_p999_ns",
                                 "insert_max_ns"])):
        labels = ["p50", "p99", "p99.9", "max"]
        width = 0.8 / max(1, len(maps))
        for i, m in enumerate(maps):
            r = next(r for r in wr if r["map"] == m)
            ys = [max(num(r, k, 0), 1) for k in keys]
            xs = [j + (i - (len(maps) - 1) / 2) * width for j in range(len(keys))]
            ax.bar(xs, ys, width, label=m, color=STYLE.get(m, {}).get("color"))
        ax.set_yscale("log")
        ax.set_xticks(range(len(labels)))
        ax.set_xticklabels(labels)
        ax.set_ylabel("ns (log scale)")
        ax.grid(True, axis="y", which="both", alpha=0.3)
        if op == "find":
            ax.axhline(1000, color="black", linewidth=0.8, linestyle=":")
            ax.set_title("find latency during growth (target p99.9 <= 1 us, dotted)", fontsize=10)
        else:
            ax.axhline(1e6, color="black", linewidth=0.8, linestyle=":")
            ax.set_title("insert latency during growth (target max <= 1 ms, dotted)", fontsize=10)
        ax.legend(fontsize=7)
    threads = wr[0]["threads"]
    fig.suptitle("L-grow: one thread inserts from capacity 1024 while {} threads find "
                 "inserted keys".format(int(threads) - 1), fontsize=11)
    path = save(fig, meta, os.path.join(out, "latency-L-grow.png"), bottom=0.2)
    return path, ("L-grow: per-operation latency percentiles of the finders and of the single "
                  "inserter while the table grows from 1024 slots (log scale).")


def plot_collide_ratio(rows, meta, out):
    """W-collide's rate over W-collide-spread's, per map and thread count (log scale)."""
    spread = {(r["map"], r["threads"]): num(r, "mops_avg") for r in rows
              if r["workload"] == "W-collide-spread"}
    wr = [r for r in rows if r["workload"] == "W-collide" and spread.get((r["map"], r["threads"]))]
    if not wr:
        return None
    fig, ax = plt.subplots(figsize=(8, 5.2))
    for m in maps_in(wr):
        mr = sorted((r for r in wr if r["map"] == m), key=lambda r: int(r["threads"]))
        t = [int(r["threads"]) for r in mr]
        ratio = [num(r, "mops_avg", 0) / spread[(m, r["threads"])] for r in mr]
        ax.plot(t, [max(x, 1e-6) for x in ratio], label=m, **STYLE.get(m, {}))
    ax.axhline(1, color="black", linewidth=0.8, linestyle=":")
    ax.set_yscale("log")
    ax.set_xlabel("threads")
    ax.set_ylabel("colliding / spread pairs per second (log scale)")
    ax.set_xticks(sorted({int(r["threads"]) for r in wr}))
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="best")
    ax.set_title("W-collide: insert+erase churn on keys of one head slot, over the same churn on "
                 "spread keys\n(1 = no slowdown, dotted)", fontsize=10)
    path = save(fig, meta, os.path.join(out, "ratio-W-collide.png"), bottom=0.22)
    return path, ("W-collide: pairs per second of the churn on keys that share one head slot over "
                  "that of the churn on spread keys, per map (log scale; below 1 is slower).")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("csv", help="CSV written by lfm_bench --csv")
    ap.add_argument("--out", default="docs/bench", help="output directory (default docs/bench)")
    args = ap.parse_args(argv)
    meta, rows = read(args.csv)
    if not rows:
        print("plot.py: no rows in {}".format(args.csv), file=sys.stderr)
        return 1
    os.makedirs(args.out, exist_ok=True)
    made = []
    for w in THROUGHPUT:
        made.append(plot_throughput(rows, meta, w, args.out))
    for w in ("W-grow", "W-churn", "W-grow64"):
        made.append(plot_memory(rows, meta, w, args.out))
    made.append(plot_latency(rows, meta, args.out))
    made.append(plot_collide_ratio(rows, meta, args.out))
    made = [m for m in made if m]
    with open(os.path.join(args.out, "captions.md"), "w") as f:
        f.write("# lfm_bench charts\n\n")
        f.write("- machine: {}\n- date: {}\n- map headers: {}\n- command: `{}`\n"
                "- plotted with: `python3 bench/plot.py {} --out {}`\n\n".format(
                    meta.get("machine", "?"), meta.get("date", "?"), meta.get("map headers", "?"),
                    meta.get("command", "?"), args.csv, args.out))
        for path, caption in made:
            name = os.path.basename(path)
            f.write("![{}]({})\n\n{}\n\n".format(name, name, caption))
    for path, _ in made:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
