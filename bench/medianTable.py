#!/usr/bin/env python3
"""Prints the medians of a Google Benchmark JSON file as a Markdown table.

Every benchmark is set against the memcpy of its group (the part of its name
before the first slash), which copies the same number of bytes.
"""
import json
import sys


def rate(value, unit):
    if value is None:
        return ""
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.2f} {prefix}{unit}/s"
    return f"{value:.0f} {unit}/s"


def duration(ns):
    for scale, unit in ((1e6, "ms"), (1e3, "µs")):
        if ns >= scale:
            return f"{ns / scale:.2f} {unit}"
    return f"{ns:.0f} ns"


def main(path):
    with open(path, encoding="utf-8") as f:
        results = json.load(f)
    medians = {}
    lost = {}
    # With repetitions the file holds single runs beside the aggregates; a single run stands for itself only without.
    aggregated = any(run.get("run_type") == "aggregate" for run in results["benchmarks"])
    for run in results["benchmarks"]:
        if run.get("error_occurred") or (aggregated and run.get("run_type") == "iteration"):
            continue
        name = run["run_name"].replace("/real_time", "")
        aggregate = run.get("aggregate_name", "median")
        if aggregate == "mean" and "lost" in run:
            # All runs together: the mean times the repetitions.
            repetitions = run.get("repetitions", 1)
            lost[name] = (run["lost"] * repetitions, run.get("lines", 0) * repetitions)
        if aggregate != "median":
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
        medians[name] = dict(run, real_ns=run["real_time"] * scale)
    print(f"{results['context'].get('num_cpus', '?')} CPUs, "
          f"{results['context'].get('mhz_per_cpu', '?')} MHz, {results['context'].get('date', '')}")
    print()
    print("| benchmark | median time | bytes/s | points/s | frames/s | of memcpy | lost / lines (all runs) |")
    print("|---|---|---|---|---|---|---|")
    for name, run in medians.items():
        group = name.split("/")[0]
        memcpy = medians.get(group + "/memcpy", {}).get("bytes_per_second")
        bytes_per_second = run.get("bytes_per_second")
        ratio = ""
        if memcpy and bytes_per_second and not name.endswith("/memcpy"):
            ratio = f"{100 * bytes_per_second / memcpy:.0f} %"
        losses = ""
        if name in lost:
            losses = f"{lost[name][0]:.0f} / {lost[name][1]:.0f}"
        print(f"| {name} | {duration(run['real_ns'])} | {rate(bytes_per_second, 'B')} | "
              f"{rate(run.get('points/s'), 'pt')} | {rate(run.get('items_per_second'), '')} | {ratio} | {losses} |")

    threads = {name: run for name, run in medians.items() if "receive_us_per_line" in run}
    if threads:
        print()
        print("| benchmark | receive thread CPU a line | receive busy | receive sleeps a line "
              "| delivery thread CPU a line | delivery busy | delivery sleeps a line |")
        print("|---|---|---|---|---|---|---|")
        for name, run in threads.items():
            print(f"| {name} | {run['receive_us_per_line']:.2f} µs | {100 * run['receive_busy']:.0f} % | "
                  f"{run['receive_sleeps_per_line']:.2f} | {run['delivery_us_per_line']:.2f} µs | "
                  f"{100 * run['delivery_busy']:.0f} % | {run['delivery_sleeps_per_line']:.2f} |")


if __name__ == "__main__":
    main(sys.argv[1])
