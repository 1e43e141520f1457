"""The analysing commands of the real `quorl` program: stats, check and hist, run as a user
runs them, on tick files written here byte by byte as a probe writes them."""
import csv
import io
import json
import math
import os
import random
import struct
import subprocess

import pytest

QUORL = os.environ["QUORL_CLI"]
START = 1_706_745_599_250_000_000  # 2024-01-31 23:59:59.25 UTC
US, MS, S = 1_000, 1_000_000, 1_000_000_000
PERIOD, PRIORITY, REFERENCE, THRESHOLD, SENTINEL = 0x80000001, 0x80000002, 0x80000004, 0x80000008, 0x80000010


def stream(ticks, period=MS, threshold=None, sentinel=True, process="proc", thread="loop"):
    """The bytes a probe writes for these absolute tick times (ns)."""
    p, t = process.encode(), thread.encode()
    header = struct.pack("<HHIQ", 2, 0, 0, 0) + bytes(16) + struct.pack("<q", START)
    header += struct.pack("<H", len(p)) + p + struct.pack("<H", len(t)) + t + struct.pack("<q", 0)
    header += bytes(-len(header) % 8)
    header = header[:8] + struct.pack("<Q", len(header)) + header[16:]
    data = header + struct.pack("<H", 1) + bytes(6)
    data += struct.pack("<Iq", PERIOD, period) + struct.pack("<Ii", PRIORITY, 5)
    if threshold is not None:
        data += struct.pack("<Iq", THRESHOLD, threshold)
    reference = None
    for tick in ticks:
        if reference is None or not 0 <= tick - reference <= 0x7FFFFFFF:
            reference = tick
            data += struct.pack("<Iq", REFERENCE, tick)
        else:
            data += struct.pack("<I", tick - reference)
    if sentinel:
        data += struct.pack("<I", SENTINEL)
    return data


def with_footer(data, name):
    """A display name saved behind the sentinel, as the viewer saves it."""
    n1 = struct.unpack_from("<H", data, 40)[0]
    n2 = struct.unpack_from("<H", data, 42 + n1)[0]
    encoded = name.encode()
    footer = struct.pack("<I", 1) + struct.pack("<HI", 1, len(encoded)) + encoded
    data = bytearray(data + footer)
    struct.pack_into("<q", data, 44 + n1 + n2, len(data) - len(footer))
    return bytes(data)


def cycles_ticks(starts, up=200 * US):
    ticks = []
    for start in starts:
        ticks += [start, start + up]
    return ticks


def regular(count, period=MS, late=None):
    """Cycle starts every `period`; `late` maps a cycle index to how late it starts."""
    late = late or {}
    return [START + MS + c * period + late.get(c, 0) for c in range(count)]


def random_ticks(cycles, seed):
    rng = random.Random(seed)
    ticks, slot = [], START + MS
    for _ in range(cycles):
        slot += MS
        start = slot + int(rng.lognormvariate(9.0, 1.5))
        ticks += [start, start + rng.randrange(50 * US, 700 * US)]
    return ticks


def write(folder, name, data):
    path = folder / name
    path.write_bytes(data)
    return str(path)


def quorl(*args):
    # The program runs without the preload the module needs: it carries its own sanitizer.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    return subprocess.run([QUORL, *map(str, args)], capture_output=True, text=True, timeout=120, env=env)


def nearest_rank(values, numerator, denominator):
    ordered = sorted(values)
    rank = max(1, -(-numerator * len(ordered) // denominator))
    return ordered[rank - 1]


def within_bound(reported, exact):
    return abs(reported - exact) <= max(1, abs(exact) / 1000)


def series(ticks):
    jitter = [(ticks[k] - ticks[k - 2], ticks[k]) for k in range(2, len(ticks), 2)]
    up = [(ticks[k + 1] - ticks[k], ticks[k]) for k in range(0, len(ticks) - 1, 2)]
    return jitter, up


PERCENTILES = {"p50": (50, 100), "p90": (90, 100), "p99": (99, 100), "p99.9": (999, 1000), "p99.99": (9999, 10000)}


def expect_series(figures, pairs):
    values = [v for v, _ in pairs]
    assert figures["count"] == len(values)
    assert figures["min"] == min(values)
    assert figures["max"] == max(values)
    assert figures["max_at_ns"] == pairs[values.index(max(values))][1] - START
    mean = sum(values) / len(values)
    assert figures["mean"] == pytest.approx(mean, rel=1e-12)
    assert figures["stddev"] == pytest.approx(math.sqrt(sum((v - mean) ** 2 for v in values) / len(values)), rel=1e-9)
    for key, (numerator, denominator) in PERCENTILES.items():
        assert within_bound(figures[key], nearest_rank(values, numerator, denominator)), key


# --- check ----------------------------------------------------------------------------------

@pytest.fixture
def runs(tmp_path):
    """A folder with a steady run and one whose cycle 50 starts 400 us late."""
    folder = tmp_path / "runs"
    folder.mkdir()
    write(folder, "a_steady.tick", stream(cycles_ticks(regular(100))))
    write(folder, "b_late.tick", stream(cycles_ticks(regular(100, late={50: 400 * US}))))
    write(folder, "notes.txt", b"not a recording")
    return folder


@pytest.mark.parametrize("args, status, stdout, stderr", [
    (["--max-jitter", "1.5ms"], 0, ["a_steady.tick: ok, jitter max 1.000 ms <= 1.500 ms", "b_late.tick: ok"], []),
    (["--max-jitter", "1.2ms"], 1,
     ["b_late.tick: FAIL jitter max 1.400 ms exceeds the limit 1.200 ms, at 51.400 ms after the start",
      "a_steady.tick: ok"], []),
    (["--max-jitter", "1.2ms", "--percentile", "98"], 0, ["b_late.tick: ok, jitter p98 1.000 ms <= 1.200 ms"], []),
    (["--max-jitter", "1.2ms", "--percentile", "99.9"], 1, ["b_late.tick: FAIL jitter p99.9 1.400 ms"], []),
    (["--max-up", "150us"], 1, ["a_steady.tick: FAIL up time max 200.000 us exceeds the limit 150.000 us"], []),
    (["--max-over", "0"], 1, ["b_late.tick: FAIL 1 cycles over 1.100 ms (period + 10%), more than the 0 allowed"], []),
    (["--max-over", "0", "--over", "500us"], 0, ["b_late.tick: ok, 0 cycles over 1.500 ms (period + 500.000 us)"], []),
    (["--max-jitter", "1.5"], 2, [], ["--max-jitter: '1.5' has no unit", "ns, us, ms or s"]),
    (["--max-jitter", "1.5m"], 2, [], ["unknown unit 'm'"]),
    (["--max-jitter", "1ms", "--percentile", "101"], 2, [], ["--percentile: '101' is not a percentile"]),
    (["--max-over", "-1"], 2, [], ["--max-over: '-1' is not a number of cycles"]),
    (["--over", "lots"], 2, [], ["--over: 'lots' is not a duration"]),
    ([], 2, [], ["nothing to check"]),
])
def test_check_exit_status_and_messages(runs, args, status, stdout, stderr):
    result = quorl("check", runs, *args)
    assert result.returncode == status, result.stderr
    for text in stdout:
        assert text in result.stdout
    for text in stderr:
        assert text in result.stderr
    assert "not a recording" not in result.stdout  # a folder contributes its .tick files only


@pytest.mark.parametrize("bad, reason", [
    ("text.tick", "not a tick file"),
    ("missing.tick", "no such file or folder"),
    ("empty.tick", "the file is empty"),
])
def test_check_unreadable_input_exits_2_and_names_the_file(runs, tmp_path, bad, reason):
    (tmp_path / "text.tick").write_bytes(b"x" * 500)
    (tmp_path / "empty.tick").write_bytes(b"")
    result = quorl("check", tmp_path / bad, runs / "a_steady.tick", "--max-jitter", "2ms")
    assert result.returncode == 2
    assert f"quorl check: {tmp_path / bad}: {reason}" in result.stderr
    assert "a_steady.tick: ok" in result.stdout  # the readable one is still checked


def test_check_a_recording_without_jitter_fails(tmp_path):
    path = write(tmp_path, "one.tick", stream([START + MS, START + MS + 5]))
    result = quorl("check", path, "--max-jitter", "1ms")
    assert result.returncode == 1
    assert "no jitter value to check" in result.stdout


# --- stats ----------------------------------------------------------------------------------

def test_stats_json_matches_the_plain_computation_and_the_module(tmp_path):
    ticks = random_ticks(20_000, 1)
    ticks[3000:] = [t + 3 * S for t in ticks[3000:]]  # a gap that needs a reference command
    ticks[7001:] = [t - 2 * MS for t in ticks[7001:]]  # a clock stepped back
    path = write(tmp_path, "run.tick", stream(ticks, threshold=1200 * US))
    result = quorl("stats", "--json", "--over", "5%", path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""  # no progress line when standard error is no terminal
    document = json.loads(result.stdout)
    [recording] = document["recordings"]
    jitter, up = series(ticks)
    assert recording["path"] == path
    assert recording["name"] == "run.tick"
    assert (recording["process"], recording["thread"]) == ("proc", "loop")
    assert recording["start_ns"] == START
    assert recording["duration_ns"] == ticks[-1] - ticks[0]
    assert (recording["period_ns"], recording["priority"]) == (MS, 5)
    assert (recording["cycles"], recording["ticks"]) == (20_000, 40_000)
    expect_series(recording["jitter_ns"], jitter)
    expect_series(recording["up_ns"], up)
    assert recording["jitter_ns"]["min"] < 0
    assert recording["over"] == {
        "margin_ns": 50_000, "limit_ns": 1_050_000, "count": sum(1 for v, _ in jitter if v > 1_050_000),
        "threshold_ns": 1_200_000, "threshold_count": sum(1 for v, _ in jitter if v > 1_200_000)}
    assert recording["end"] == "sentinel"
    for key in ("start_ns", "duration_ns", "cycles"):
        assert isinstance(recording[key], int)

    quorl_module = pytest.importorskip("quorl")
    assert quorl_module.stats(path, over="5%") == recording


def test_stats_text(tmp_path):
    path = write(tmp_path, "run.tick", with_footer(stream(cycles_ticks(regular(10, late={4: 30 * US}))), "Motor A"))
    result = quorl("stats", path)
    assert result.returncode == 0, result.stderr
    lines = [" ".join(line.split()) for line in result.stdout.splitlines()]
    assert lines[0] == "Motor A"
    for line in ["file " + path, "task proc / loop", "start 2024-01-31 23:59:59.250 UTC, duration 9.200 ms",
                 "period 1.000 ms, priority 5", "cycles 10 (20 ticks)", "stream complete", "jitter up",
                 "values 9 10", "min 970.000 us 200.000 us", "max 1.030 ms 200.000 us", "max at 5.030 ms 1.000 ms",
                 "stddev 14.142 us 0 ns", "p50 1.000 ms 200.000 us", "p99.99 1.030 ms 200.000 us",
                 "over 0 cycles with jitter above 1.100 ms (period + 10%)"]:
        assert line in lines, line


def test_stats_reports_damage_and_every_readable_file(tmp_path):
    whole = stream(cycles_ticks(regular(10)))
    cut = write(tmp_path, "cut.tick", whole[:-6])  # no sentinel, half a sample word
    junk = write(tmp_path, "junk.tick", b"\x00" * 100)
    result = quorl("stats", "--json", cut, junk)
    assert result.returncode == 2
    assert f"quorl stats: {junk}: not a tick file" in result.stderr
    [recording] = json.loads(result.stdout)["recordings"]
    assert (recording["end"], recording["end_position"], recording["ticks"]) == ("cut_record", len(whole) - 8, 19)
    text = quorl("stats", cut)
    assert text.returncode == 0
    assert f"cut inside a record at byte {len(whole) - 8}" in text.stdout


def test_stats_json_escapes_names(tmp_path):
    name = 'Achse "X"\n\\ \x01 ünï'
    path = write(tmp_path, "a,b.tick", with_footer(stream(cycles_ticks(regular(3))), name))
    result = quorl("stats", "--json", path)
    assert json.loads(result.stdout)["recordings"][0]["name"] == name


# --- hist -----------------------------------------------------------------------------------

def test_hist_csv_counts_every_value_in_its_bucket(tmp_path):
    ticks = random_ticks(5000, 2)
    ticks[4001:] = [t - 3 * MS for t in ticks[4001:]]  # negative jitter rounds down too
    path = write(tmp_path, "run.tick", stream(ticks))
    jitter, up = series(ticks)
    for args, values, width in ((["--bucket", "10us"], jitter, 10 * US), (["--up", "--bucket", "1us"], up, US)):
        result = quorl("hist", "--csv", *args, path)
        assert result.returncode == 0, result.stderr
        rows = list(csv.reader(io.StringIO(result.stdout)))
        assert rows[0] == ["bucket_start_ns", "bucket_end_ns", "count"]
        counted = {}
        for v, _ in values:
            counted[v // width * width] = counted.get(v // width * width, 0) + 1
        assert [(int(a), int(b), int(c)) for a, b, c in rows[1:]] == [
            (start, start + width, counted[start]) for start in sorted(counted)]
        assert sum(int(c) for _, _, c in rows[1:]) == len(values)


def test_hist_csv_of_several_recordings_names_each(tmp_path):
    a = write(tmp_path, "a.tick", stream(cycles_ticks(regular(5))))
    b = write(tmp_path, "b,c.tick", stream(cycles_ticks(regular(9))))
    result = quorl("hist", "--csv", a, b)
    rows = list(csv.reader(io.StringIO(result.stdout)))
    assert rows == [["path", "bucket_start_ns", "bucket_end_ns", "count"], [a, "1000000", "1001000", "4"],
                    [b, "1000000", "1001000", "8"]]


def test_hist_text_keeps_the_bulk_and_merges_the_tails(tmp_path):
    rng = random.Random(3)
    starts, t = [], START + MS
    for c in range(3000):
        t += MS + (rng.randrange(1, 20 * MS) if c % 50 == 0 else rng.randrange(-3 * US, 3 * US))
        starts.append(t)
    path = write(tmp_path, "run.tick", stream(cycles_ticks(starts)))
    result = quorl("hist", path)
    assert result.returncode == 0
    lines = result.stdout.splitlines()
    assert lines[0] == f"{path}: jitter, 2999 values, buckets of 1.000 us"
    rows = [line for line in lines[1:] if "|" in line]
    assert len(rows) == 60
    assert "buckets merged into 60 rows" in lines[-1]
    assert sum(int(row.split()[-1]) for row in rows) == 2999
    # The bulk keeps its 1 us rows; the longest bar is that of the fullest bucket.
    assert sum(1 for row in rows if row.split("|")[0].split("..")[1].strip() != "") == 60
    assert any(" 997.000 us .. 998.000 us" in row or "999.000 us .. 1.000 ms" in row for row in rows)


def test_hist_refuses_a_bucket_without_unit(tmp_path):
    path = write(tmp_path, "run.tick", stream(cycles_ticks(regular(3))))
    result = quorl("hist", "--bucket", "10", path)
    assert result.returncode == 2
    assert "--bucket: '10' has no unit" in result.stderr
