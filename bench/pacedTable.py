#!/usr/bin/env python3
"""Prints the paced road benchmarks (Road/Paced/...) of a Google Benchmark JSON
file as Markdown: every round with the machine's load, then the medians of each
thread's costs a line, and the SDK's CPU as a multiple of the plain loop's.

The file must hold the single runs (not only aggregates): run the benchmark
with --benchmark_repetitions=N and without --benchmark_report_aggregates_only.
"""
import json
import statistics
import sys

COSTS = (("us_per_line", "CPU µs", "{:.2f}"), ("syscalls_per_line", "syscalls", "{:.2f}"),
         ("futex_per_line", "futex", "{:.2f}"), ("switches_per_line", "context switches", "{:.2f}"),
         ("allocs_per_line", "allocations", "{:.2f}"))
THREADS = {"PlainLoop": ("loop",), "SDK": ("receive", "delivery")}


def split(run_name):
    # Road/Paced/SDK/points:1000/lines_per_s:2600/iterations:50/real_time
    parts = run_name.split("/")
    shape = "/".join(p for p in parts[3:] if p.startswith(("points:", "lines_per_s:")))
    return parts[2], shape


def cell(runs, key, fmt):
    values = [run[key] for run in runs if key in run]
    return fmt.format(statistics.median(values)) if values else "-"


def main(path):
    with open(path, encoding="utf-8") as f:
        results = json.load(f)
    rounds = [run for run in results["benchmarks"]
              if run["run_name"].startswith("Road/Paced/") and run.get("run_type") == "iteration"
              and not run.get("error_occurred")]
    if not rounds:
        return
    print()
    groups = {}
    for run in rounds:
        groups.setdefault(split(run["run_name"]), []).append(run)

    print("Every round, in the order run (load: 1-minute load average as it began):")
    print()
    print("| round | benchmark | shape | load | lines/s | CPU µs a line (threads) | lost |")
    print("|---|---|---|---|---|---|---|")
    for index, run in enumerate(rounds):
        kind, shape = split(run["run_name"])
        threads = " + ".join(f"{run[t + '_us_per_line']:.1f}" for t in THREADS[kind] if t + "_us_per_line" in run)
        print(f"| {index + 1} | {kind} | {shape} | {run.get('load', -1):.1f} | "
              f"{run.get('measured_lines_per_s', 0):.0f} | {threads} | {run.get('lost', 0):.0f} |")

    print()
    print(f"Medians of {max(len(r) for r in groups.values())} rounds, per line:")
    print()
    header = "| shape | thread | " + " | ".join(label for _, label, _ in COSTS) + " | busy |"
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    for (kind, shape), runs in sorted(groups.items(), key=lambda item: (item[0][1], item[0][0] != "PlainLoop")):
        for thread in THREADS[kind]:
            costs = " | ".join(cell(runs, f"{thread}_{key}", fmt) for key, _, fmt in COSTS)
            busy = cell([{k: v * 100 for k, v in r.items() if isinstance(v, float)} for r in runs],
                        f"{thread}_busy", "{:.1f} %")
            print(f"| {shape} | {kind} {thread} | {costs} | {busy} |")

    print()
    print("| shape | plain loop CPU a line | SDK's two threads | SDK / loop | lines lost (all rounds) |")
    print("|---|---|---|---|---|")
    shapes = sorted({shape for _, shape in groups})
    for shape in shapes:
        loop = [r["loop_us_per_line"] for r in groups.get(("PlainLoop", shape), []) if "loop_us_per_line" in r]
        sdk_runs = groups.get(("SDK", shape), [])
        sdk = [r["sdk_us_per_line"] for r in sdk_runs if "sdk_us_per_line" in r]
        if not loop or not sdk:
            continue
        lost = sum(r.get("lost", 0) for r in sdk_runs)
        lines = sum(r.get("lines", 0) for r in sdk_runs)
        loop_median = statistics.median(loop)
        sdk_median = statistics.median(sdk)
        print(f"| {shape} | {loop_median:.2f} µs | {sdk_median:.2f} µs | {sdk_median / loop_median:.2f} | "
              f"{lost:.0f} of {lines:.0f} |")


if __name__ == "__main__":
    main(sys.argv[1])
