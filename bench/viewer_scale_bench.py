#!/usr/bin/env python3
"""quorl_gui at scale: one very long recording, and hundreds of short ones at once.

big: one recording of a 1 kHz task with 100 M ticks (400 MB, about 14 h; --ticks for another
size) is written once into a temporary folder and read into the page cache. quorl_gui opens it
on an Xvfb display with --screenshot (parse, curves, frames until the view's statistics are
in, PNG) against `quorl stats --json` on the same file: both whole processes that read the
file once, the best of a few runs each. Peak memory is quorl_gui's maximum resident set on
that file less the same on a file of 1000 cycles (fonts, OpenGL, the X client: what any file
costs), per tick.

many: 300 recordings of 10 s at 1 kHz in one folder. The first frame is quorl_gui on the folder
with --screenshot, against the same program on one of those files: the baseline carries the
start-up that any use pays, so the ratio is what the other 299 curves add. Then quorl_gui runs
on the folder with --frame-times; once everything is loaded and drawn, the mouse wheel zooms
the plot in and out step by step (xdotool; each step once the last one is drawn), and the
CPU time of every frame from then on counts: the worst and the median, of the whole process (the renderer rasterises on threads of
its own) and of the main thread. The same on the single file is the baseline, and the same in a
window without recordings shows what the renderer costs for the window alone. With --before,
the other program zooms the same folder too, the two taking turns --runs times.

    viewer_scale_bench.py [--part big|many] [--build build/release] [--runs 3] [--quick]
                          [--before OTHER_QUORL_GUI] [--skip-later-frames] [--skip-first-frame]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from first_frame_bench import start_xvfb, tick_times, timed_run, write_tick_file  # noqa: E402
from ratio_line import print_ratio  # noqa: E402

PERIOD_NS = 1_000_000
START_NS = 1_700_000_000 * 10**9
# The plot's middle in the 1280 x 800 window, clear of the legend and the sidebar.
PLOT_POINT = (640, 450)
POINTER_PARKING = (1500, 950)
FRAME = re.compile(r"^frame (\d+): ([0-9.]+) ms CPU main thread, ([0-9.]+) ms CPU process, "
                   r"([0-9.]+) ms wall$")


def write_long_recording(path, ticks, numpy):
    """`ticks` ticks of one 1 kHz task, generated and written a few million cycles at a time."""
    cycles = ticks // 2
    step = 4_000_000

    def chunks():
        for first in range(0, cycles, step):
            count = min(step, cycles - first)
            yield tick_times(count, numpy, seed=first // step + 7,
                             start=START_NS + first * PERIOD_NS)

    write_tick_file(path, chunks(), numpy, thread=b"long_run")


def read_into_cache(path):
    with open(path, "rb") as source:
        while source.read(1 << 22):
            pass


def interleaved_best(runs, commands, cwd, env):
    """Runs every command `runs` times, taking turns; per command (best time, every peak)."""
    results = {name: [] for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            results[name].append(timed_run(command, cwd, env))
    return {name: (min(t for t, _ in got), [m for _, m in got]) for name, got in results.items()}


def span(values, scale=1.0, digits=2):
    low, high = min(values) * scale, max(values) * scale
    return f"{low:.{digits}f}" if low == high else f"{low:.{digits}f}-{high:.{digits}f}"


def big_file(args, gui, stats, work, display, numpy):
    recording = os.path.join(work, "long.tick")
    tiny = os.path.join(work, "tiny.tick")
    started = time.perf_counter()
    write_long_recording(recording, args.ticks, numpy)
    write_tick_file(tiny, tick_times(1000, numpy), numpy, thread=b"tiny")
    read_into_cache(recording)
    print(f"recording: {args.ticks} ticks, {os.path.getsize(recording) / 1e6:.0f} MB "
          f"(written in {time.perf_counter() - started:.0f} s)", flush=True)

    env = {**os.environ, "DISPLAY": display}
    shot = os.path.join(work, "shot.png")
    commands = {
        "gui": [gui, recording, "--screenshot", shot],
        "stats": [stats, "stats", "--json", recording],
        "tiny": [gui, tiny, "--screenshot", shot],
    }
    if args.before:
        commands["before"] = [args.before, recording, "--screenshot", shot]
    got = interleaved_best(args.runs, commands, work, env)
    gui_time, gui_peaks = got["gui"]
    stats_time, stats_peaks = got["stats"]
    tiny_time, tiny_peaks = got["tiny"]
    # The file's share: the greatest peak on it less the least the program needs anyway.
    per_tick = (max(gui_peaks) - min(tiny_peaks)) / args.ticks
    print(f"quorl_gui --screenshot, {args.ticks} ticks: {gui_time:.3f} s, peak memory "
          f"{span(gui_peaks, 1 / 2**20, 0)} MiB", flush=True)
    print(f"quorl_gui --screenshot, 2000 ticks:       {tiny_time:.3f} s, peak memory "
          f"{span(tiny_peaks, 1 / 2**20, 0)} MiB", flush=True)
    print(f"quorl stats --json, {args.ticks} ticks:   {stats_time:.3f} s, peak memory "
          f"{span(stats_peaks, 1 / 2**20, 0)} MiB", flush=True)
    # Whole: both processes from start to end. Less start-up: the viewer's time less its time on
    # the tiny file (window, OpenGL, fonts, the frames of any file), which no loading can save.
    print_ratio("quorl_gui first frame / quorl stats, one file of "
                f"{args.ticks / 1e6:g} M ticks, whole", gui_time / stats_time, 3,
                f"quorl stats --json on the same file ({stats_time:.2f} s; quorl_gui {gui_time:.2f} s)")
    print_ratio("quorl_gui first frame less its start-up / quorl stats, one file of "
                f"{args.ticks / 1e6:g} M ticks", max(gui_time - tiny_time, 0.0) / stats_time, None,
                f"quorl stats --json on the same file ({stats_time:.2f} s; quorl_gui "
                f"{gui_time:.2f} s less {tiny_time:.2f} s on the 2000-tick file)")
    if args.before:
        before_time, before_peaks = got["before"]
        print(f"quorl_gui before, {args.ticks} ticks:    {before_time:.3f} s, peak memory "
              f"{span(before_peaks, 1 / 2**20, 0)} MiB", flush=True)
        print_ratio(f"quorl_gui first frame / the program given by --before, {args.ticks / 1e6:g} M "
                    "ticks", gui_time / before_time, None,
                    f"{args.before} on the same file ({before_time:.2f} s)")
    print_ratio(f"quorl_gui peak memory, bytes per tick ({args.ticks / 1e6:g} M ticks)", per_tick, 12,
                f"- (max RSS less {min(tiny_peaks) / 2**20:.0f} MiB on a 2000-tick file)")


class FrameReader:
    """Reads a quorl_gui --frame-times process's output as it comes."""

    def __init__(self, process):
        self.frames = []  # (main thread ms, process ms, wall ms, when the frame began)
        self.curves = 0
        self.last_line = time.monotonic()
        self.longest = 0.0  # the longest frame so far, in s
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(process.stdout,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            match = FRAME.match(line.rstrip("\n"))
            now = time.monotonic()
            with self.lock:
                self.last_line = now
                if match:
                    main, process, wall = (float(match.group(i)) for i in (2, 3, 4))
                    self.frames.append((main, process, wall, now - wall / 1e3))
                    self.longest = max(self.longest, wall / 1e3)
                elif line.startswith("loaded in "):
                    self.curves += 1

    def _wait(self, done, patience, what):
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            with self.lock:
                if done():
                    return len(self.frames)
            time.sleep(0.02)
        sys.exit(f"viewer_scale_bench: quorl_gui {what} ({self.curves} curves, "
                 f"{len(self.frames)} frames)")

    def wait_until_quiet(self, curves, patience):
        """Waits until `curves` curves are built and the loop has stopped drawing: no line for
        a second, or for twice the longest frame."""
        quiet = lambda: max(1.0, 2 * self.longest)
        return self._wait(
            lambda: self.curves >= curves and time.monotonic() - self.last_line >= quiet(),
            patience, "did not settle")

    def wait_for_frame_after(self, moment, patience):
        """Waits until a frame that began after `moment` has ended."""
        return self._wait(lambda: any(f[3] > moment for f in self.frames[-3:]), patience,
                          "drew no frame after an input event")


def xdotool(display, *args):
    subprocess.run(["xdotool", *map(str, args)], env={**os.environ, "DISPLAY": display},
                   check=True, stdout=subprocess.DEVNULL)


def later_frames(gui, paths, curves, steps, work, display):
    """CPU of every frame drawn while the wheel zooms in `steps` steps and out again: the next
    step comes as soon as a frame has shown the last one, so each step's view is drawn."""
    env = {**os.environ, "DISPLAY": display}
    process = subprocess.Popen([gui, *paths, "--frame-times"], cwd=work, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        reader = FrameReader(process)
        xdotool(display, "search", "--sync", "--onlyvisible", "--name", "^Quorl$")
        reader.wait_until_quiet(curves, 300)
        xdotool(display, "mousemove", "--sync", *PLOT_POINT)
        first = reader.wait_until_quiet(curves, 300)
        for button in (4, 5):  # wheel up zooms in, down zooms out
            for _ in range(steps):
                clicked = time.monotonic()
                xdotool(display, "click", button)
                reader.wait_for_frame_after(clicked, 300)
        reader.wait_until_quiet(curves, 300)
        xdotool(display, "mousemove", "--sync", *POINTER_PARKING)
        with reader.lock:
            frames = reader.frames[first:]
    finally:
        process.terminate()
        process.wait()
    if len(frames) < 2 * steps:
        sys.exit(f"viewer_scale_bench: only {len(frames)} frames drawn for {2 * steps} wheel steps")
    return frames


def many_files(args, gui, work, display, numpy):
    folder = os.path.join(work, "many")
    os.mkdir(folder)
    cycles = int(args.file_seconds * 1000)
    for index in range(args.files):
        # Staggered starts and a seed each, so that every curve is a different one.
        ticks = tick_times(cycles, numpy, seed=index, start=START_NS + index * 3_700_000_000)
        write_tick_file(os.path.join(folder, f"task_{index:03}.tick"), ticks, numpy,
                        thread=b"task_%03d" % index)
    one = os.path.join(folder, "task_000.tick")
    total = sum(os.path.getsize(os.path.join(folder, name)) for name in os.listdir(folder))
    print(f"recordings: {args.files} files of {cycles} cycles, {total / 1e6:.1f} MB in all",
          flush=True)

    if not args.skip_first_frame:
        first_frames(args, gui, folder, one, work, display)
    if not args.skip_later_frames:
        zoom_frames(args, gui, folder, one, work, display)


def first_frames(args, gui, folder, one, work, display):
    env = {**os.environ, "DISPLAY": display}
    shot = os.path.join(work, "shot.png")
    commands = {
        "folder": [gui, folder, "--screenshot", shot],
        "one": [gui, one, "--screenshot", shot],
    }
    if args.before:
        commands["before"] = [args.before, folder, "--screenshot", shot]
    got = interleaved_best(args.runs, commands, work, env)
    folder_time, one_time = got["folder"][0], got["one"][0]
    print(f"quorl_gui --screenshot, {args.files} files: {folder_time:.3f} s; one of them: "
          f"{one_time:.3f} s", flush=True)
    if args.before:
        before_time = got["before"][0]
        print_ratio(f"quorl_gui first frame, {args.files} files / the program given by --before",
                    folder_time / before_time, None,
                    f"{args.before} on the same folder ({before_time:.2f} s)")

    print_ratio(f"quorl_gui first frame, {args.files} files / one of them", folder_time / one_time,
                None, f"quorl_gui --screenshot on one of the files ({one_time:.2f} s)")
    print_ratio(f"quorl_gui first frame, {args.files} files, less the start-up, seconds",
                max(folder_time - one_time, 0.0), None,
                f"- (the folder's time less that of one of the files, {one_time:.2f} s)")
    print_ratio(f"quorl_gui first frame, {args.files} files, seconds", folder_time, 2,
                "- (absolute: the whole process, start-up included)")


def print_frames(label, got_frames):
    process_ms = [f[1] for f in got_frames]
    main_ms = [f[0] for f in got_frames]
    # The sum counts what a zoom cost in all, workers included, whichever frames they ran beside.
    print(f"later frames, {label}: {len(got_frames)} frames, CPU of the process median "
          f"{statistics.median(process_ms):.1f} ms, worst {max(process_ms):.1f} ms, "
          f"{sum(process_ms):.0f} ms in all; main thread median {statistics.median(main_ms):.1f} "
          f"ms, worst {max(main_ms):.1f} ms", flush=True)


def zoom_frames(args, gui, folder, one, work, display):
    # One zoom is the figure; with --before, a zoom of each program per turn, so that both meet
    # the same load.
    turns = args.runs if args.before else 1
    frames = []
    before_frames = []
    for turn in range(turns):
        got = later_frames(gui, [folder], 2 * args.files, args.steps, work, display)
        print_frames(f"{args.files} files, turn {turn + 1}", got)
        frames += got
        if args.before:
            got = later_frames(args.before, [folder], 2 * args.files, args.steps, work, display)
            print_frames(f"{args.files} files, --before, turn {turn + 1}", got)
            before_frames += got
    one_frames = later_frames(gui, [one], 2, args.steps, work, display)
    # What the window costs the renderer with nothing in it: the floor of every frame.
    empty = os.path.join(work, "empty")
    os.makedirs(empty, exist_ok=True)
    empty_frames = later_frames(gui, [empty], 0, args.steps, work, display)
    print_frames(f"{args.files} files", frames)
    print_frames("one file", one_frames)
    print_frames("empty window", empty_frames)
    worst = max(f[1] for f in frames)
    median = statistics.median(f[1] for f in frames)
    one_median = statistics.median(f[1] for f in one_frames)
    if args.before:
        print_frames(f"{args.files} files, --before", before_frames)
        before_worst = max(f[1] for f in before_frames)
        print_ratio(f"quorl_gui later frame CPU, {args.files} files / the program given by "
                    "--before, worst", worst / before_worst, None,
                    f"{args.before} on the same folder, in the same turns ({before_worst:.1f} ms)")

    empty_median = statistics.median(f[1] for f in empty_frames)
    print_ratio(f"quorl_gui later frame CPU, {args.files} files / one of them, median",
                median / one_median, None,
                f"the same frames on one of the files ({one_median:.1f} ms)")
    print_ratio(f"quorl_gui later frame CPU, {args.files} files / the empty window, median",
                median / empty_median, None,
                f"the same frames of a window without recordings ({empty_median:.1f} ms)")
    print_ratio(f"quorl_gui later frame CPU, {args.files} files, worst ms", worst, 100,
                f"- (absolute; median {median:.1f} ms, {len(frames)} frames while zooming)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"),
                        help="release build folder (quorl_gui and quorl)")
    parser.add_argument("--part", choices=("big", "many"), action="append",
                        help="run only this part (repeatable; default both)")
    parser.add_argument("--ticks", type=int, default=100_000_000,
                        help="ticks of the long recording")
    parser.add_argument("--files", type=int, default=300, help="recordings in the folder")
    parser.add_argument("--file-seconds", type=float, default=10.0, help="length of each")
    parser.add_argument("--steps", type=int, default=5, help="wheel steps each way")
    parser.add_argument("--runs", type=int, default=3, help="runs of each program; the best counts")
    parser.add_argument("--before", help="another quorl_gui (an earlier build) to time beside "
                        "this one on the same files, taking turns")
    parser.add_argument("--skip-later-frames", action="store_true",
                        help="many: only the first frame, not the frames while zooming")
    parser.add_argument("--skip-first-frame", action="store_true",
                        help="many: only the frames while zooming, not the first frame")
    parser.add_argument("--quick", action="store_true",
                        help="a development run: 10 M ticks, 2 runs")
    args = parser.parse_args()
    if args.quick:
        args.ticks, args.runs = min(args.ticks, 10_000_000), min(args.runs, 2)
    parts = args.part or ["big", "many"]

    try:
        import numpy
    except ImportError:
        sys.exit("viewer_scale_bench: needs numpy (run it with /usr/bin/python3)")
    build = os.path.abspath(args.build)
    gui = os.path.join(build, "viewer", "app", "quorl_gui")
    stats = os.path.join(build, "cli", "quorl")
    for needed in (gui, stats):
        if not os.path.exists(needed):
            sys.exit(f"viewer_scale_bench: {needed} not found; build the release preset first")
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            sys.exit(f"viewer_scale_bench: {tool} not found; scripts/bootstrap.sh installs it")

    with tempfile.TemporaryDirectory(prefix="quorl-viewer-scale-") as work:
        server, display = start_xvfb()
        try:
            if "big" in parts:
                big_file(args, gui, stats, work, display, numpy)
            if "many" in parts:
                many_files(args, gui, work, display, numpy)
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
