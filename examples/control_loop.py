#!/usr/bin/env python3
"""A periodic control loop instrumented with a quorl probe.

Every cycle runs inside a `with probe:` block, which records the cycle's start and end. The
body does a varying amount of work and, now and then, overruns its period, so the recording
shows real jitter. Start a recorder first (`quorl record --folder recordings`, or
recorder_service.py), then:

    control_loop.py --task fast --period-ms 2 --seconds 10
    control_loop.py --task guarded --threshold-ms 4     # blackbox: captured only on overruns
"""
import argparse
import math
import random
import sys
import time

import quorl


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--process", default="control_loop", help="process name in the recording")
    parser.add_argument("--task", default="loop", help="task (thread) name in the recording")
    parser.add_argument("--period-ms", type=float, default=5,
                        help="cycle period in ms, fractions allowed (default 5)")
    parser.add_argument("--priority", type=int, default=0, help="priority to record (default 0)")
    parser.add_argument("--seconds", type=float, default=10.0, help="how long to run (default 10)")
    parser.add_argument("--threshold-ms", type=float, default=None,
                        help="blackbox mode: the recorder keeps only cycles around one whose "
                             "start-to-start time exceeds this")
    parser.add_argument("--overrun-every", type=int, default=400,
                        help="roughly one cycle in this many overruns (default 400; 0: never)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--socket", default="/tmp/quorl_recorder",
                       help="the recorder's local socket (default /tmp/quorl_recorder)")
    where.add_argument("--tcp", metavar="HOST:PORT", help="connect to a recorder over TCP instead")
    return parser.parse_args()


def control_law(state, steps):
    """Stands in for the real cycle body: some arithmetic whose cost varies with `steps`."""
    for _ in range(steps):
        state = math.sin(state) * 0.5 + math.cos(state * 1.5) * 0.5
    return state


def main():
    args = parse_arguments()
    probe = quorl.Probe()
    try:
        if args.tcp:
            host, _, port = args.tcp.rpartition(":")
            probe.init_tcp(args.process, args.task, args.period_ms, args.priority, host, int(port))
        else:
            probe.init(args.process, args.task, args.period_ms, args.priority, listening_path=args.socket)
    except RuntimeError as error:
        print(f"{args.task}: {error}; is the recorder running?", file=sys.stderr)
        return 1
    if args.threshold_ms is not None:
        probe.set_threshold(int(args.threshold_ms * 1e6))

    period = args.period_ms / 1000.0
    cycles = int(args.seconds / period)
    state, overruns = 0.1, 0
    next_start = time.monotonic()
    for _ in range(cycles):
        with probe:
            steps = random.randint(20, 120)
            if args.overrun_every and random.randrange(args.overrun_every) == 0:
                steps *= 60  # a cycle that takes far longer than usual
                overruns += 1
            state = control_law(state, steps)
        next_start += period
        delay = next_start - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        else:
            next_start = time.monotonic()  # late: start the next cycle now rather than catch up
    del probe  # flushes the last ticks and ends the stream
    print(f"{args.task}: {cycles} cycles of {args.period_ms:g} ms, {overruns} forced overruns")
    return 0


if __name__ == "__main__":
    sys.exit(main())
