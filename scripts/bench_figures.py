#!/usr/bin/env python3
"""Prints the project's headline benchmark figures, one JSON object per line.

Usage: bench_figures.py RESULTS_DIR [BENCH_SOURCE_DIR]

RESULTS_DIR holds one Google Benchmark JSON file per benchmark executable, named
<executable>.json (scripts/bench.sh writes them). BENCH_SOURCE_DIR defaults to the bench/ folder
of this repository; every bench/<sub>/figures.tsv below it is read.

figures.tsv format: one figure per line, six or seven tab-separated columns; blank lines and lines
starting with '#' are ignored.

    figure      name of the figure (unique across the project)
    executable  benchmark executable that measures both sides (its JSON file is <executable>.json)
    ours        benchmark name(s) of our implementation; several names joined with '+' are summed,
                e.g. "BM_EncodeOurs/64+BM_DecodeOurs/64"
    baseline    benchmark name(s) of the baseline doing the same work, summed the same way
    unit        time unit of the printed figures: ns, us, ms or s
    goal        the speedup the figure should reach (a number)
    clock       optional: "real" (wall-clock time, the default; right for anything that waits on
                other threads or processes) or "cpu" (CPU time of the benchmark thread; steadier
                for single-threaded work on a busy machine)

Each figure prints as
    {"figure": F, "ours": X, "baseline": Y, "unit": U, "speedup": S, "goal": G}
where X and Y are the summed times per iteration on the figure's clock and S = Y / X: how many
times faster than the baseline we do the same work (higher is better). When the JSON holds
repetitions, the median is used.

Exits with status 1 if a figure cannot be computed (missing file or benchmark); the other figures
are still printed.
"""

import glob
import json
import os
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def read_figures(bench_dir):
    figures = []
    for path in sorted(glob.glob(os.path.join(bench_dir, "*", "figures.tsv"))):
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.rstrip("\r\n")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                cols = line.split("\t")
                if len(cols) not in (6, 7):
                    raise SystemExit(f"{path}:{number}: expected 6 or 7 tab-separated columns, "
                                     f"got {len(cols)}")
                cols = [c.strip() for c in cols] + ["real"] * (7 - len(cols))
                name, exe, ours, baseline, unit, goal, clock = cols
                if unit not in UNIT_NS:
                    raise SystemExit(f"{path}:{number}: unknown unit {unit!r}")
                if clock not in ("real", "cpu"):
                    raise SystemExit(f"{path}:{number}: unknown clock {clock!r}")
                figures.append({
                    "figure": name,
                    "executable": exe,
                    "ours": [n.strip() for n in ours.split("+")],
                    "baseline": [n.strip() for n in baseline.split("+")],
                    "unit": unit,
                    "goal": float(goal),
                    "clock": clock,
                })
    return figures


def load_times(results_dir, exe, clock, cache):
    """Benchmark name -> time per iteration in ns on `clock`, for one executable's JSON file."""
    if (exe, clock) in cache:
        return cache[(exe, clock)]
    path = os.path.join(results_dir, exe + ".json")
    times = None
    # An empty file is an executable none of whose benchmarks BENCH_FILTER chose: no results.
    if os.path.exists(path) and os.path.getsize(path) > 0:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        plain, medians = {}, {}
        for b in data.get("benchmarks", []):
            if b.get("error_occurred"):
                continue
            ns = float(b[clock + "_time"]) * UNIT_NS[b.get("time_unit", "ns")]
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[b["run_name"]] = ns
            else:
                plain.setdefault(b.get("run_name", b["name"]), []).append(ns)
        times = {name: sorted(v)[len(v) // 2] for name, v in plain.items()}
        times.update(medians)
    cache[(exe, clock)] = times
    return times


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    results_dir = sys.argv[1]
    bench_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "bench")
    ok = True
    cache = {}
    for fig in read_figures(bench_dir):
        times = load_times(results_dir, fig["executable"], fig["clock"], cache)
        if times is None:
            print(f"{fig['figure']}: no results for {fig['executable']}", file=sys.stderr)
            ok = False
            continue
        missing = [n for n in fig["ours"] + fig["baseline"] if n not in times]
        if missing:
            print(f"{fig['figure']}: no benchmark {', '.join(missing)} in {fig['executable']}",
                  file=sys.stderr)
            ok = False
            continue
        scale = UNIT_NS[fig["unit"]]
        ours = sum(times[n] for n in fig["ours"]) / scale
        baseline = sum(times[n] for n in fig["baseline"]) / scale
        print(json.dumps({
            "figure": fig["figure"],
            "ours": round(ours, 3),
            "baseline": round(baseline, 3),
            "unit": fig["unit"],
            "speedup": round(baseline / ours, 3) if ours > 0 else None,
            "goal": fig["goal"],
        }))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
