#!/usr/bin/env python3
"""One line per tick file: cycles and the minimum, mean and maximum jitter.

A short example of the Python parser; `quorl stats` gives these figures and percentiles,
overruns and more without Python. Exit status 1 when a file could not be read.
"""
import argparse
import sys

import quorl


def summary(path):
    """The file's line; raises RuntimeError (naming the path and the reason) when it cannot be read."""
    parser = quorl.Parser(path)
    _, jitter = parser.generate_times_diff()
    _, up = parser.generate_times_up()
    cycles = len(up)
    if len(jitter) == 0:
        return f"{path}: {cycles} cycles"
    return (f"{path}: {cycles} cycles, jitter min {min(jitter):.3f} / mean "
            f"{sum(jitter) / len(jitter):.3f} / max {max(jitter):.3f} ms, up time max {max(up):.3f} ms")


def main(argv=None):
    arguments = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    arguments.add_argument("paths", nargs="+", metavar="FILE", help="tick files to summarise")
    paths = arguments.parse_args(argv).paths
    failed = False
    for path in paths:
        try:
            print(summary(path))
        except RuntimeError as error:
            print(error, file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
