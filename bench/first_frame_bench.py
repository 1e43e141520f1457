#!/usr/bin/env python3
"""quorl_gui's time to its first complete frame on a long recording, against matplotlib.

One recording of a 1 kHz task over one hour (3.6 million cycles, 7.2 million ticks) is written
straight in the tick format. quorl_gui opens it on an Xvfb display with --screenshot, which
parses the file, prepares both series, draws until the view's statistics are in and writes
the window as a PNG: the wall time of that run is the figure. The baseline, in the same run:
a Python script that plots the same jitter series, decoded beforehand with quorl.Parser (not
timed), with matplotlib into a PNG of the same size. Both are whole processes, start-up
included; the best of a few runs of each counts. Peak memory (max RSS) is reported per tick.

    first_frame_bench.py [--build build/release] [--hours 1] [--runs 3]
"""
import argparse
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ratio_line import print_ratio  # noqa: E402

PERIOD, PRIORITY, REFERENCE, SENTINEL = 0x80000001, 0x80000002, 0x80000004, 0x80000010
# Offsets from a reference travel in 31 bits.
MAX_OFFSET = 0x7FFFFFFF
WIDTH, HEIGHT = 1280, 800


def tick_times(cycles, numpy, seed=7, start=1_700_000_000 * 10**9):
    """Start and end of every cycle of a 1 ms task from `start` (ns), in ns: jitter of some
    microseconds, an overrun now and then, 150 to 400 µs of work."""
    random = numpy.random.default_rng(seed)
    period = 1_000_000
    starts = start + numpy.arange(cycles, dtype=numpy.int64) * period
    starts += random.normal(0, 15_000, cycles).astype(numpy.int64)
    late = random.random(cycles) < 0.001
    starts[late] += random.integers(100_000, 400_000, int(late.sum()))
    work = random.integers(150_000, 400_000, cycles)
    ticks = numpy.empty(2 * cycles, dtype=numpy.int64)
    ticks[0::2] = starts
    ticks[1::2] = starts + work
    return ticks


def write_tick_file(path, ticks, numpy, thread=b"one_hour"):
    """The stream a probe writes: header, period and priority, then every tick as a 4-byte
    offset from the last reference, a new reference whenever the offset would not fit.
    `ticks` is an array, or an iterable of arrays that continue each other."""
    chunks = [ticks] if hasattr(ticks, "dtype") else ticks
    with open(path, "wb") as out:
        for index, chunk in enumerate(chunks):
            if index == 0:
                out.write(tick_file_header(int(chunk[0]), thread))
            write_tick_words(out, chunk, numpy)
        out.write(struct.pack("<I", SENTINEL))


def tick_file_header(start, thread):
    """Header, data preamble and the period and priority commands of a 1 kHz stream."""
    process = b"bench"
    header = struct.pack("<HHIQ", 2, 0, 0, 0) + bytes(16) + struct.pack("<q", start)
    header += struct.pack("<H", len(process)) + process
    header += struct.pack("<H", len(thread)) + thread + bytes(8)
    header += bytes(-len(header) % 8)
    header = header[:8] + struct.pack("<Q", len(header)) + header[16:]
    return (header + struct.pack("<H", 1) + bytes(6)
            + struct.pack("<IqIi", PERIOD, 1_000_000, PRIORITY, 0))


def write_tick_words(out, ticks, numpy):
    """`ticks` as references and offsets; the first tick of the array starts a reference."""
    at = 0
    while at < len(ticks):
        reference = int(ticks[at])
        end = int(numpy.searchsorted(ticks, reference + MAX_OFFSET, side="right"))
        out.write(struct.pack("<Iq", REFERENCE, reference))
        out.write((ticks[at + 1 : end] - reference).astype("<u4").tobytes())
        at = end


def start_xvfb():
    """An Xvfb server of its own; the pointer parked off the window, so no tooltip is drawn."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], 30)
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            server.kill()
            sys.exit("first_frame_bench: Xvfb did not start")
        number += chunk
    os.close(read_end)
    display = f":{int(number)}"
    subprocess.run(["xdotool", "mousemove", "1500", "950"], env={**os.environ, "DISPLAY": display},
                   check=True)
    return server, display


# Starts the command given as its arguments, its output to /dev/null, and prints its wall time
# and maximum resident set. Linux counts the memory of the process that forks and execs into
# the child's maximum resident set, so the benchmark's own arrays must not be the one forking.
LAUNCHER = """
import os, sys, time
started = time.perf_counter()
pid = os.fork()
if pid == 0:
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
elapsed = time.perf_counter() - started
print(elapsed, usage.ru_maxrss * 1024, os.waitstatus_to_exitcode(status))
"""


def timed_run(command, cwd, env=None):
    """Wall time in seconds and peak resident memory in bytes of one whole process."""
    with tempfile.TemporaryFile() as errors:
        result = subprocess.run([sys.executable, "-c", LAUNCHER, *command], cwd=cwd, env=env,
                                stdout=subprocess.PIPE, stderr=errors, text=True)
        fields = result.stdout.split()
        status = int(fields[2]) if len(fields) == 3 else result.returncode
        if result.returncode != 0 or status != 0:
            errors.seek(0)
            sys.exit(f"first_frame_bench: {' '.join(command)} failed ({status}):\n"
                     + errors.read().decode(errors="replace"))
    return float(fields[0]), int(fields[1])


def best(runs, command, cwd, env=None):
    results = [timed_run(command, cwd, env) for _ in range(runs)]
    return min(t for t, _ in results), max(m for _, m in results)


def plot_with_matplotlib(x_path, y_path, png):
    """The baseline's own process: load the decoded series, plot them, write the PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy

    x, y = numpy.load(x_path), numpy.load(y_path)
    figure, axes = plt.subplots(figsize=(WIDTH / 100, HEIGHT / 100), dpi=100)
    axes.plot(x, y, linewidth=1)
    axes.set_xlabel("time (s)")
    axes.set_ylabel("jitter (ms)")
    figure.savefig(png)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"),
                        help="release build folder (quorl_gui and the Python module)")
    parser.add_argument("--hours", type=float, default=1.0, help="length of the recording")
    parser.add_argument("--runs", type=int, default=3, help="runs of each program; the best counts")
    parser.add_argument("--plot-baseline", nargs=3, metavar=("X_NPY", "Y_NPY", "PNG"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.plot_baseline:
        plot_with_matplotlib(*args.plot_baseline)
        return

    try:
        import matplotlib  # noqa: F401
        import numpy
    except ImportError:
        sys.exit("first_frame_bench: needs matplotlib and numpy (scripts/bootstrap.sh installs "
                 "python3-matplotlib)")
    gui = os.path.abspath(os.path.join(args.build, "viewer", "app", "quorl_gui"))
    module_dir = os.path.abspath(os.path.join(args.build, "python"))
    for needed in (gui, module_dir):
        if not os.path.exists(needed):
            sys.exit(f"first_frame_bench: {needed} not found; build the release preset first")
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            sys.exit(f"first_frame_bench: {tool} not found; scripts/bootstrap.sh installs it")
    sys.path.insert(0, module_dir)
    import quorl

    cycles = int(args.hours * 3600 * 1000)
    with tempfile.TemporaryDirectory(prefix="quorl-first-frame-") as work:
        recording = os.path.join(work, "one_hour.tick")
        ticks = tick_times(cycles, numpy)
        write_tick_file(recording, ticks, numpy)
        tick_count = len(ticks)
        del ticks

        # Decoding is the parser's job in both cases; the baseline gets it done in advance.
        x, y = quorl.Parser(recording).generate_times_diff()
        x_path, y_path = os.path.join(work, "x.npy"), os.path.join(work, "y.npy")
        numpy.save(x_path, numpy.asarray(x))
        numpy.save(y_path, numpy.asarray(y))
        points = len(numpy.asarray(y))
        del x, y

        print(f"recording: {cycles} cycles, {tick_count} ticks, "
              f"{os.path.getsize(recording) / 1e6:.1f} MB; jitter series of {points} points",
              flush=True)

        server, display = start_xvfb()
        try:
            gui_env = {**os.environ, "DISPLAY": display}
            gui_time, gui_memory = best(
                args.runs, [gui, recording, "--screenshot", os.path.join(work, "gui.png")], work,
                gui_env)
        finally:
            server.terminate()
            server.wait()
        # One untimed run first: matplotlib builds its font cache on its very first use.
        baseline = [sys.executable, os.path.abspath(__file__), "--plot-baseline", x_path, y_path,
                    os.path.join(work, "matplotlib.png")]
        timed_run(baseline, work)
        plot_time, plot_memory = best(args.runs, baseline, work)

    print(f"quorl_gui, first frame with statistics to PNG: {gui_time:.3f} s, "
          f"peak memory {gui_memory / 1e6:.0f} MB = {gui_memory / tick_count:.1f} bytes per tick",
          flush=True)
    print(f"matplotlib, decoded jitter series to PNG:      {plot_time:.3f} s, "
          f"peak memory {plot_memory / 1e6:.0f} MB = {plot_memory / tick_count:.1f} bytes per tick",
          flush=True)
    print_ratio("quorl_gui first frame / matplotlib plot", gui_time / plot_time, 0.5,
                f"matplotlib plotting the decoded series ({plot_time:.2f} s)")
    print_ratio("quorl_gui peak memory / matplotlib peak memory", gui_memory / plot_memory, None,
                f"matplotlib {plot_memory / tick_count:.1f} bytes per tick")


if __name__ == "__main__":
    main()
