#!/usr/bin/env python3
"""The Python module's series calls against the native generators, on the same tick file.

generate_times_diff()/generate_times_up() return float64 memoryviews over memory filled in
C++, so the Python call should cost little more than the native generator plus one pass to
split x from y. Prints both times and their ratio (best of several runs each).

    python_series_bench.py [--ticks 10000000] [--native build/release/bench/series_native]
"""
import argparse
import array
import os
import struct
import subprocess
import sys
import tempfile
import time

import quorl
from ratio_line import print_ratio

PERIOD, PRIORITY, REFERENCE, SENTINEL = 0x80000001, 0x80000002, 0x80000004, 0x80000010


def write_tick_file(path, ticks):
    """A 1 kHz task's stream: start, then end 200 µs later, with a reference every ~2 s."""
    name = b"bench"
    header = struct.pack("<HHIQ", 2, 0, 0, 0) + bytes(16) + struct.pack("<q", 0)
    header += struct.pack("<H", len(name)) + name + struct.pack("<H", len(name)) + name + bytes(8)
    header += bytes(-len(header) % 8)
    header = header[:8] + struct.pack("<Q", len(header)) + header[16:]
    with open(path, "wb") as out:
        out.write(header + struct.pack("<H", 1) + bytes(6))
        out.write(struct.pack("<IqIi", PERIOD, 1_000_000, PRIORITY, 0))
        cycles_per_reference = 2000  # 2 s of 1 ms cycles: every offset fits in 31 bits
        written = 0
        while written < ticks:
            out.write(struct.pack("<Iq", REFERENCE, written // 2 * 1_000_000))
            words = array.array("I")
            for cycle in range(cycles_per_reference):
                words.append(cycle * 1_000_000 + 200_000)  # end of the cycle
                if written + 2 * cycle + 2 >= ticks:
                    break
                words.append((cycle + 1) * 1_000_000)  # start of the next one
            out.write(words.tobytes())
            written += 1 + len(words)
        out.write(struct.pack("<I", SENTINEL))


def best_of(repeats, call):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ticks", type=int, default=10_000_000)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--native", default=os.path.join(os.path.dirname(quorl.__file__), "..", "bench",
                                                         "series_native"))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.tick")
        write_tick_file(path, args.ticks)
        native = subprocess.run([args.native, path, str(args.repeats)], capture_output=True, text=True,
                                check=True).stdout.split()
        native_diff, native_up = float(native[0]), float(native[1])
        recording = quorl.Parser(path)
        python_diff = best_of(args.repeats, recording.generate_times_diff)
        python_up = best_of(args.repeats, recording.generate_times_up)
        x, y = recording.generate_times_diff()
    print(f"{args.ticks} ticks, {len(y)} jitter points")
    print(f"generate_times_diff: native {native_diff:8.2f} ms, Python {python_diff:8.2f} ms")
    print(f"generate_times_up:   native {native_up:8.2f} ms, Python {python_up:8.2f} ms")
    print_ratio("Python generate_times_diff", python_diff / native_diff, None, "the same call in C++")
    print_ratio("Python generate_times_up", python_up / native_up, None, "the same call in C++")
    return 0


if __name__ == "__main__":
    sys.exit(main())
