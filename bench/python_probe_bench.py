#!/usr/bin/env python3
"""One `with probe:` cycle against the cheapest pure-Python way to keep the same two timestamps.

The probe streams to a socket whose other end another process drains, as a recorder would, so
that the drain does not compete for this process's interpreter lock. The baseline appends time.time_ns() twice to a list. Both run in the same process, interleaved in
rounds; the best round of each counts. Prints the ratio probe / list (goal: at most 1).
"""
import argparse
import os
import socket
import sys
import tempfile
import multiprocessing
import time

import quorl
from ratio_line import print_ratio


def drain(server):
    connection, _ = server.accept()
    with connection:
        while connection.recv(1 << 16):
            pass


def probe_cycles(probe, n):
    start = time.perf_counter()
    for _ in range(n):
        with probe:
            pass
    return time.perf_counter() - start


def list_cycles(n):
    ticks = []
    append, now = ticks.append, time.time_ns
    start = time.perf_counter()
    for _ in range(n):
        append(now())
        append(now())
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "recorder.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(1)
        drainer = multiprocessing.Process(target=drain, args=(server,), daemon=True)
        drainer.start()
        probe = quorl.Probe()
        probe.init("bench", "cycle", 1, 0, listening_path=path)
        unconnected = quorl.Probe()  # the same calls without the socket writes
        best_probe = best_list = best_calls = float("inf")
        for _ in range(args.rounds):
            best_probe = min(best_probe, probe_cycles(probe, args.cycles))
            best_list = min(best_list, list_cycles(args.cycles))
            best_calls = min(best_calls, probe_cycles(unconnected, args.cycles))
        del probe
        drainer.join(timeout=30)
        server.close()
    per_probe = best_probe / args.cycles * 1e9
    per_list = best_list / args.cycles * 1e9
    print(f"with probe (streaming): {per_probe:7.1f} ns per cycle; two list appends of time.time_ns(): "
          f"{per_list:7.1f} ns; without endpoint: {best_calls / args.cycles * 1e9:7.1f} ns (the difference "
          f"is the probe's socket writes, one per 16 KiB of ticks in this tight loop)")
    print_ratio("Python `with probe` cycle, streaming", best_probe / best_list, 1,
                "two list.append(time.time_ns())")
    print_ratio("Python `with probe` cycle, no endpoint", best_calls / best_list, None,
                "two list.append(time.time_ns())")
    return 0


if __name__ == "__main__":
    sys.exit(main())
