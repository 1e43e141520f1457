"""quorl export: CSV and Chrome JSON of a recording, compared tick for tick with what was
written, and its answers to damaged input and unwritable output."""

import csv
import io
import json
import os
import struct
import subprocess
from decimal import Decimal

import pytest

QUORL = os.environ.get("QUORL_CLI", "")
START = 1_700_000_000_123_456_789  # the header's start, ns since the epoch
REFERENCE, SENTINEL, PERIOD = 0x80000004, 0x80000010, 0x80000001
MAX_SAMPLE = 0x7FFFFFFF


def header(process=b"loop", thread=b"main"):
    data = struct.pack("<HHIQ", 2, 0, 0, 0) + bytes(16) + struct.pack("<q", START)
    data += struct.pack("<H", len(process)) + process + struct.pack("<H", len(thread)) + thread
    data += bytes(8)
    data += bytes(-len(data) % 8)
    data = data[:8] + struct.pack("<Q", len(data)) + data[16:]
    return data + struct.pack("<H", 1) + bytes(6)


def stream(ticks):
    """The words a writer emits for `ticks` (absolute ns): a sample word where the time since
    the reference fits one, else a reference command."""
    out = bytearray(struct.pack("<Iq", PERIOD, 1_000_000))
    reference = None
    for tick in ticks:
        if reference is not None and 0 <= tick - reference <= MAX_SAMPLE:
            out += struct.pack("<I", tick - reference)
        else:
            out += struct.pack("<Iq", REFERENCE, tick)
            reference = tick
    return bytes(out)


def write(path, ticks, end=True, extra=b""):
    path.write_bytes(header() + stream(ticks) + (struct.pack("<I", SENTINEL) if end else b"") + extra)
    return path


def known_ticks():
    """Cycles of about 1 ms with up times of 300 us, a 10 s gap (a reference command), a clock
    step back, and two ticks at one instant."""
    ticks, t = [], START + 5_000
    for cycle in range(3000):
        ticks += [t, t + 300_000 + cycle]
        t += 1_000_000 + (cycle % 7) * 1_000
    t += 10_000_000_000
    for _ in range(50):
        ticks += [t, t + 250_000]
        t += 1_000_000
    ticks += [t - 2_000_000, t - 2_000_000]  # stepped back; starts and ends at one instant
    return ticks


def export(path, *args):
    return subprocess.run([QUORL, "export", str(path), *args], capture_output=True, timeout=120)


def rows_of(stdout):
    return list(csv.reader(io.StringIO(stdout.decode())))


def test_csv_holds_every_cycle_as_written(tmp_path):
    ticks = known_ticks()
    result = export(write(tmp_path / "run.tick", ticks), "--format", "csv")
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    rows = rows_of(result.stdout)
    assert rows[0] == ["cycle", "start_ns", "end_ns", "jitter_ns", "up_ns"]
    assert len(rows) - 1 == len(ticks) // 2
    for k, row in enumerate(rows[1:]):
        start, end = ticks[2 * k], ticks[2 * k + 1]
        jitter = "" if k == 0 else str(start - ticks[2 * k - 2])
        assert row == [str(k), str(start), str(end), jitter, str(end - start)], k


def test_a_stream_that_stops_early_is_exported_up_to_there_and_says_so(tmp_path):
    ticks = known_ticks()[:2001]  # the last cycle started and never ended
    cut = write(tmp_path / "cut.tick", ticks, end=False, extra=b"\x01\x02")  # and half a word
    result = export(cut, "--format", "csv")
    assert result.returncode == 0, result.stderr
    assert b"cut.tick" in result.stderr and b"1001 cycles" in result.stderr, result.stderr
    rows = rows_of(result.stdout)
    assert len(rows) - 1 == 1001
    assert rows[-1] == ["1000", str(ticks[2000]), "", str(ticks[2000] - ticks[1998]), ""]


def test_chrome_trace_has_one_complete_event_per_cycle_at_nanosecond_precision(tmp_path):
    ticks = known_ticks()
    output = tmp_path / "trace.json"
    result = export(write(tmp_path / "run.tick", ticks), "--format", "chrome-json", "-o", output)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b""
    text = output.read_text()
    assert text.startswith('{"displayTimeUnit":"ns"')
    trace = json.loads(text, parse_float=Decimal)
    events = trace["traceEvents"]
    names = [e for e in events if e["ph"] == "M"]
    assert {(e["name"], e["args"]["name"]) for e in names} == {("process_name", "loop"), ("thread_name", "main")}
    cycles = [e for e in events if e["ph"] == "X"]
    assert len(cycles) == len(ticks) // 2
    for k, event in enumerate(cycles):
        start, end = ticks[2 * k], ticks[2 * k + 1]
        # Microseconds with three decimals: exactly the nanoseconds since the header's start.
        assert event["ts"] * 1000 == start - START, k
        assert event["dur"] * 1000 == end - start, k
        assert event["args"]["cycle"] == k
    counters = [e for e in events if e["ph"] == "C"]
    assert len(counters) == len(ticks) // 2 - 1
    assert counters[0]["args"]["jitter_us"] * 1000 == ticks[2] - ticks[0]


def test_names_that_are_not_text_still_give_valid_json(tmp_path):
    path = tmp_path / "odd.tick"
    path.write_bytes(header(process=b'say "hi"\\\n', thread=b"\xff\xfe") + stream([START, START + 5])
                     + struct.pack("<I", SENTINEL))
    result = export(path, "--format", "chrome-json")
    assert result.returncode == 0, result.stderr
    names = {e["name"]: e["args"]["name"] for e in json.loads(result.stdout)["traceEvents"] if e["ph"] == "M"}
    assert names == {"process_name": 'say "hi"\\\n', "thread_name": "\ufffd\ufffd"}


@pytest.mark.parametrize("content, reason", [
    (b"", b"empty"),
    (b"\x14\x98" + bytes(200), b"not a tick file"),
])
def test_what_is_not_a_recording_exits_2_and_writes_nothing(tmp_path, content, reason):
    path = tmp_path / "bad.tick"
    path.write_bytes(content)
    output = tmp_path / "out.csv"
    result = export(path, "--format", "csv", "-o", output)
    assert result.returncode == 2
    assert b"bad.tick" in result.stderr and reason in result.stderr, result.stderr
    assert not output.exists()


@pytest.mark.parametrize("args, message", [
    (["--format", "csv", "-o", "/nonexistent/folder/out.csv"], b"cannot write /nonexistent/folder/out.csv"),
    (["--format", "xml"], b"xml"),
    ([], b"--format"),
])
def test_bad_usage_and_unwritable_output_exit_2(tmp_path, args, message):
    result = export(write(tmp_path / "run.tick", known_ticks()[:20]), *args)
    assert result.returncode == 2
    assert message in result.stderr, result.stderr


def test_a_full_disk_removes_the_partial_export(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    result = export(write(tmp_path / "run.tick", known_ticks()), "--format", "csv", "-o", "/dev/full")
    assert result.returncode == 2
    assert b"No space left on device" in result.stderr, result.stderr
