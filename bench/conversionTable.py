#!/usr/bin/env python3
"""Prints the image conversion benchmarks (<From>To<To>/ImageFactory, /ConvertInto,
/BayerConverter and /OpenCV) of one or more Google Benchmark JSON files as a
Markdown table: the median time of each over every single run in the files (the
aggregates where the files hold no single runs), and ours as a multiple of
OpenCV's; then the machine's load as each file's runs began.
"""
import json
import re
import statistics
import sys

NAME = re.compile(r"^(\w+)To(\w+)/(ImageFactory|ConvertInto|BayerConverter|OpenCV)$")
COLUMNS = ("ImageFactory", "ConvertInto", "BayerConverter", "OpenCV")
# Rows: the demosaics, then mono, then RGB, each to RGB8, RGB12, then to itself.
LAYOUTS = ("BayerRG8", "BayerRG12", "BayerRG12Packed", "BayerRG12p", "Mono8", "RGB8", "RGB12")


def rank(layout):
    return LAYOUTS.index(layout) if layout in LAYOUTS else len(LAYOUTS)


def order(path):
    source, target = path
    return (target == source, rank(source), rank(target))


def milliseconds(run):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[run.get("time_unit", "ns")]
    return run["real_time"] * scale


def main(paths):
    times = {}
    loads = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            results = json.load(f)
        loads.append(results["context"].get("load_avg", []))
        runs = [run for run in results["benchmarks"] if not run.get("error_occurred")]
        singles = [run for run in runs if run.get("run_type", "iteration") == "iteration"]
        if not singles:
            singles = [run for run in runs if run.get("aggregate_name") == "median"]
        for run in singles:
            match = NAME.match(run["run_name"])
            if match:
                path = (match.group(1), match.group(2))
                times.setdefault(path, {}).setdefault(match.group(3), []).append(milliseconds(run))
    if not times:
        return
    print()
    print("| path | " + " | ".join(COLUMNS) + " | " + " | ".join(f"{c} / OpenCV" for c in COLUMNS[:-1]) + " |")
    print("|---" * (2 * len(COLUMNS)) + "|")
    for path in sorted(times, key=order):
        medians = {column: statistics.median(values) for column, values in times[path].items()}
        cells = [f"{medians[c]:.3f} ms" if c in medians else "" for c in COLUMNS]
        ratios = [f"{medians[c] / medians['OpenCV']:.2f}" if c in medians and "OpenCV" in medians else ""
                  for c in COLUMNS[:-1]]
        print(f"| {path[0]}To{path[1]} | " + " | ".join(cells + ratios) + " |")
    print()
    print("Load (1, 5, 15 minutes) as each file's runs began: " +
          "; ".join(", ".join(f"{value:.2f}" for value in load) for load in loads))


if __name__ == "__main__":
    main(sys.argv[1:])
