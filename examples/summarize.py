#!/usr/bin/env python3
"""One line per tick file: cycles and the minimum, mean and maximum jitter.

    summarize.py recordings/*.tick
"""
import sys

import quorl


def summary(path):
    try:
        parser = quorl.Parser(path)
    except RuntimeError as error:
        return str(error)  # it names the path and the reason
    _, jitter = parser.generate_times_diff()
    _, up = parser.generate_times_up()
    cycles = len(up)
    if len(jitter) == 0:
        return f"{path}: {cycles} cycles"
    return (f"{path}: {cycles} cycles, jitter min {min(jitter):.3f} / mean "
            f"{sum(jitter) / len(jitter):.3f} / max {max(jitter):.3f} ms, up time max {max(up):.3f} ms")


def main(paths):
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for path in paths:
        print(summary(path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
