"""The example scripts as a user runs them: a recorder service, control loops, a summary."""
import datetime
import os
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import pytest

import quorl
from conftest import REFERENCE, SENTINEL, Stream, stream_bytes

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def start_service(folder, socket_path):
    service = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "recorder_service.py"), "--folder", str(folder),
         "--socket", socket_path, "--pre", "2", "--post", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 20
    while not os.path.exists(socket_path):
        assert service.poll() is None, service.stdout.read()
        assert time.monotonic() < deadline, "the recorder service did not start"
        time.sleep(0.02)
    return service


def test_service_records_loops_and_stops_cleanly_on_sigterm(tmp):
    folder, socket_path = tmp / "rec", str(tmp / "r.sock")
    service = start_service(folder, socket_path)
    loops = [
        subprocess.run([sys.executable, str(EXAMPLES / "control_loop.py"), "--task", task,
                        "--seconds", "0.5", "--socket", socket_path, *extra],
                       capture_output=True, text=True, timeout=60)
        for task, extra in [("normal", ["--period-ms", "0.5"]),
                            ("guarded", ["--period-ms", "2", "--threshold-ms", "1000"])]
    ]
    for loop in loops:
        assert loop.returncode == 0, loop.stderr
    service.send_signal(signal.SIGTERM)
    output, _ = service.communicate(timeout=20)
    assert service.returncode == 0, output
    assert "recorder stopped" in output

    # The normal loop's file is complete; the guarded loop never overran a second: no capture.
    names = os.listdir(folder)
    assert len(names) == 1 and names[0].endswith("_control_loop_normal.tick"), names
    parser = quorl.Parser(str(folder / names[0]))
    assert len(parser.samples()) == 2000
    assert parser.period == datetime.timedelta(microseconds=500)

    summary = subprocess.run([sys.executable, str(EXAMPLES / "summarize.py"), str(folder / names[0])],
                             capture_output=True, text=True, timeout=60)
    assert summary.returncode == 0
    assert "1000 cycles" in summary.stdout and "jitter min" in summary.stdout


class RawStreamClient:
    """Sends a stream of known ticks cut inside its next record, and stays connected."""

    def __init__(self, socket_path):
        start = time.time_ns() // 1000 * 1000
        # Whole microseconds, so that the parser's timedelta samples compare exactly.
        self.start = datetime.timedelta(microseconds=start // 1000)
        self.offsets = [datetime.timedelta(microseconds=1 + 500 * i) for i in range(40)]
        ticks = [start + offset // datetime.timedelta(microseconds=1) * 1000 for offset in self.offsets]
        cut_record = struct.pack("<Iq", REFERENCE, ticks[-1] + 1000)[:6]
        self.connection = socket.socket(socket.AF_UNIX)
        self.connection.connect(socket_path)
        self.connection.sendall(stream_bytes(ticks, start=start, sentinel=False) + cut_record)

    def check(self, parser):
        assert parser.start_time == self.start
        assert list(parser.samples()) == self.offsets

    def close(self):
        self.connection.close()


class ProbeClient:
    """A real probe that logged cycles and still holds its last tick, not yet written."""

    CYCLES = 50

    def __init__(self, socket_path):
        self.before = datetime.timedelta(microseconds=time.time_ns() // 1000)
        self.probe = quorl.Probe()
        self.probe.init("proc", "live", 1, 10, listening_path=socket_path)
        for cycle in range(self.CYCLES):
            if cycle == self.CYCLES - 1:
                # Past the batch age: the next tick takes everything before it along.
                time.sleep(0.05)
            with self.probe:
                pass
        self.after = datetime.timedelta(microseconds=time.time_ns() // 1000 + 1)

    def check(self, parser):
        times = [parser.start_time + sample for sample in parser.samples()]
        # The last cycle's start went out with the batch; its end waits in the probe.
        assert len(times) == 2 * self.CYCLES - 1
        assert times == sorted(times)
        assert self.before <= times[0] and times[-1] <= self.after

    def close(self):
        del self.probe


@pytest.mark.parametrize("client_type", [RawStreamClient, ProbeClient])
def test_service_stopped_while_a_probe_is_connected_finishes_its_file(tmp, client_type):
    folder, socket_path = tmp / "rec", str(tmp / "r.sock")
    service = start_service(folder, socket_path)
    client = client_type(socket_path)
    try:
        deadline = time.monotonic() + 20
        while not (folder.is_dir() and os.listdir(folder)):
            assert service.poll() is None, service.stdout.read()
            assert time.monotonic() < deadline, "the recorder did not open a file for the probe"
            time.sleep(0.02)
        service.send_signal(signal.SIGTERM)
        output, _ = service.communicate(timeout=20)
    finally:
        client.close()
    assert service.returncode == 0, output

    names = os.listdir(folder)
    assert len(names) == 1, names
    data = (folder / names[0]).read_bytes()
    assert data[-4:] == struct.pack("<I", SENTINEL), "the file does not end with the sentinel"
    # Whole records only: the cut record is dropped and the sentinel follows the last whole one.
    records = Stream(data).records
    assert [command for command, _ in records].count(SENTINEL) == 1
    assert records[-1] == (SENTINEL, None)
    client.check(quorl.Parser(str(folder / names[0])))


def test_second_service_on_a_socket_in_use_fails_and_the_first_keeps_recording(tmp):
    socket_path = str(tmp / "r.sock")
    service = start_service(tmp / "rec", socket_path)
    try:
        second = subprocess.run(
            [sys.executable, str(EXAMPLES / "recorder_service.py"), "--folder", str(tmp / "rec2"),
             "--socket", socket_path], capture_output=True, text=True, timeout=20)
        assert second.returncode == 1
        assert f"Cannot listen on {socket_path}: Address already in use" in second.stderr
        assert os.path.exists(socket_path), "the second service removed the first one's socket"
        loop = subprocess.run([sys.executable, str(EXAMPLES / "control_loop.py"), "--seconds", "0.1",
                               "--socket", socket_path], capture_output=True, text=True, timeout=60)
        assert loop.returncode == 0, loop.stderr
    finally:
        service.send_signal(signal.SIGTERM)
        output, _ = service.communicate(timeout=20)
    assert service.returncode == 0, output
    assert len(os.listdir(tmp / "rec")) == 1


def test_control_loop_without_recorder_says_so(tmp):
    loop = subprocess.run([sys.executable, str(EXAMPLES / "control_loop.py"), "--seconds", "0.1",
                           "--socket", str(tmp / "nobody.sock")], capture_output=True, text=True, timeout=60)
    assert loop.returncode == 1
    assert "Cannot connect to the recorder" in loop.stderr


@pytest.mark.parametrize("args, status, stderr", [
    (["--help"], 0, ""),
    ([], 2, "the following arguments are required: FILE"),
    (["{missing}"], 1, "missing.tick"),
    (["{garbage}"], 1, "garbage.tick"),
], ids=["help", "no file", "missing file", "not a tick file"])
def test_summarize_reports_bad_input_with_a_status_other_than_0(tmp, args, status, stderr):
    (tmp / "garbage.tick").write_bytes(b"not a tick file at all, but long enough to hold a header")
    paths = {"missing": str(tmp / "missing.tick"), "garbage": str(tmp / "garbage.tick")}
    result = subprocess.run([sys.executable, str(EXAMPLES / "summarize.py"),
                             *(arg.format(**paths) for arg in args)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == status, result.stderr
    assert stderr in result.stderr
    if args == ["--help"]:
        assert result.stdout.startswith("usage: summarize.py")
