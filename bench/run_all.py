#!/usr/bin/env python3
"""Runs every benchmark and comparison, then prints one table of their ratios.

Each benchmark prints its figures as "ratio: FIGURE: VALUE | goal: GOAL | baseline: BASELINE"
(bench/ratio_reporter.h, bench/ratio_line.py) next to its own report, which is passed through
as it comes. Every ratio is a cost measured against a baseline taken in the same run, so
smaller is better and a goal is an upper bound; a count (a capacity) has a lower bound instead.
"""

import argparse
import os
import platform
import re
import subprocess
import sys
import time

# Google Benchmark colours its report; a colour code may lead a line that follows it.
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
RATIO = re.compile(r"^ratio: (?P<figure>.+): (?P<value>[-0-9.einfa]+) \| goal: (?P<goal>.+?) \| baseline: (?P<baseline>.+)$")


def benchmarks(build, python):
    """(name, command) of every benchmark, in the order they run; command[-1] or the program
    itself must exist."""
    here = os.path.dirname(os.path.abspath(__file__))
    tool = lambda name, *args: [os.path.join(build, "bench", name), *args]
    script = lambda name, *args: [python, os.path.join(here, name), *args]
    return [
        ("probe", tool("probe_bench", "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true")),
        ("parser", tool("parser_bench", "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true")),
        ("stats", tool("stats_bench", "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true")),
        ("viewer loading", tool("load_bench", "--benchmark_repetitions=5",
                                "--benchmark_report_aggregates_only=true")),
        ("recorder", tool("recorder_bench", "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true")),
        ("series", tool("serie_bench", "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true")),
        ("plot", tool("plot_bench", "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true")),
        ("statistics", tool("statistics_bench", "--benchmark_repetitions=3",
                            "--benchmark_report_aggregates_only=true")),
        ("python series", script("python_series_bench.py")),
        ("python probe", script("python_probe_bench.py")),
        ("first frame", script("first_frame_bench.py")),
        ("viewer big file", script("viewer_scale_bench.py", "--build", build, "--part", "big")),
        ("viewer many files", script("viewer_scale_bench.py", "--build", build, "--part", "many")),
    ]


def run(name, command, env):
    """Runs one benchmark, echoing its output; returns its ratio lines and whether it worked."""
    print(f"\n== bench: {name}", flush=True)
    ratios = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env) as process:
        for line in process.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            match = RATIO.match(COLOUR.sub("", line).rstrip("\n"))
            if match:
                ratios.append(match.groupdict())
    return ratios, process.returncode == 0


def verdict(value, goal):
    if goal.startswith("<="):
        return "met" if float(value) <= float(goal[2:]) else "NOT met"
    if goal.startswith(">="):
        return "met" if float(value) >= float(goal[2:]) else "NOT met"
    return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release", help="build folder of the release preset")
    parser.add_argument("--python", default="/usr/bin/python3", help="interpreter for the Python benchmarks")
    parser.add_argument("--only", action="append", help="run only the named benchmark (repeatable)")
    args = parser.parse_args()

    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(args.build, "python") + os.pathsep + env.get("PYTHONPATH", "")
    started = time.monotonic()
    rows, failed = [], []
    for name, command in benchmarks(args.build, args.python):
        if args.only and name not in args.only:
            continue
        program = command[1] if command[0] == args.python else command[0]
        if not os.path.exists(program):
            failed.append(f"{name} (not built)")
            continue
        ratios, ok = run(name, command, env)
        rows += [(name, r) for r in ratios]
        if not ok:
            failed.append(name)

    print(f"\n== ratios ({platform.node()}, {os.cpu_count()} CPUs, {time.monotonic() - started:.0f} s; "
          f"smaller is better, baselines measured in the same run)")
    widths = [max([len(r["figure"]) for _, r in rows] + [6]), 8, 8]
    print(f"{'figure':<{widths[0]}}  {'ratio':>{widths[1]}}  {'goal':<{widths[2]}}  {'':7}  baseline")
    for _, r in rows:
        print(f"{r['figure']:<{widths[0]}}  {r['value']:>{widths[1]}}  {r['goal']:<{widths[2]}}  "
              f"{verdict(r['value'], r['goal']):7}  {r['baseline']}")
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
