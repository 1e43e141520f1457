import datetime
import gc
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import quorl
from conftest import (AFTER_IMPORT_NS, PERIOD, PRIORITY, REFERENCE, SENTINEL,
                      THRESHOLD, Stream, run_recorder)


def closed_stream(server):
    """The stream a probe sent, once the test has dropped the probe (which ends the stream)."""
    gc.collect()
    return Stream(server.wait())


def test_init_writes_header_with_the_time_of_the_call_then_period_and_priority(unix_server):
    # Long after the import: the default start is the time of the call, not of the import
    # (a probe made later would otherwise record a start seconds early, and two probes of one
    # process would share a file name).
    time.sleep(0.05)
    probe = quorl.Probe()
    before = time.time_ns()
    probe.init("proc", "task", 10, 50, listening_path=unix_server.path)
    after = time.time_ns()
    del probe
    stream = closed_stream(unix_server)
    assert (stream.major, stream.minor) == (2, 0)
    assert (stream.process, stream.thread) == ("proc", "task")
    assert AFTER_IMPORT_NS < before <= stream.start <= after
    assert stream.records == [(PERIOD, 10_000_000), (PRIORITY, 50), (SENTINEL, None)]


def test_default_listening_path_is_the_recorders():
    path = "/tmp/quorl_recorder"
    if os.path.exists(path):
        pytest.skip("a recorder is using the default path on this machine")
    from conftest import RawServer

    server = RawServer(socket.AF_UNIX, path)
    ours = os.stat(path).st_ino
    try:
        probe = quorl.Probe()
        probe.init("p", "t", 1, 0)
        del probe
        assert closed_stream(server).process == "p"
    finally:
        server.close()
        # Only the socket file this test made: a recorder may have started meanwhile.
        if os.stat(path).st_ino == ours:
            os.unlink(path)


@pytest.mark.parametrize("start, expected", [
    (1.5, 1_500_000_000),
    (datetime.timedelta(days=1), 86_400_000_000_000),
    (datetime.timedelta(microseconds=-1), -1000),
    (-0.5, -500_000_000),
    (1e-10, 0),  # truncated toward zero
])
def test_start_accepts_timedelta_or_float_seconds(unix_server, start, expected):
    probe = quorl.Probe()
    probe.init("p", "t", 1, 0, start=start, listening_path=unix_server.path)
    del probe
    assert closed_stream(unix_server).start == expected


@pytest.mark.parametrize("period, expected", [
    (2, 2_000_000),
    (0.5, 500_000),  # a 2 kHz loop
    (0.0125, 12_500),
    (datetime.timedelta(microseconds=250), 250_000),
    (0, 0),
])
def test_the_period_is_milliseconds_or_a_timedelta(unix_server, period, expected):
    probe = quorl.Probe()
    probe.init("p", "t", period, 0, listening_path=unix_server.path)
    del probe
    assert closed_stream(unix_server).records[0] == (PERIOD, expected)


@pytest.mark.parametrize("period", [-1, -0.5, datetime.timedelta(microseconds=-1), float("nan"),
                                    float("inf")])
def test_a_negative_or_endless_period_raises_value_error(tmp, period):
    with pytest.raises(ValueError, match="period_ms"):
        quorl.Probe().init("p", "t", period, 0, listening_path=str(tmp / "nobody.sock"))


@pytest.mark.parametrize("call", [
    lambda p, path: p.init("p", "t", 1, 0, start=2, listening_path=path),  # an int is ambiguous
    lambda p, path: p.init("p", "t", "1", 0, listening_path=path),  # a period in text
    lambda p, path: p.init("p", "t", 1, 2**31, listening_path=path),  # priority out of int32
    lambda p, path: p.init("p", "t", 1, 0, start=float("nan"), listening_path=path),
    lambda p, path: p.set_threshold(-1),
    lambda p, path: p.init("p", "t", 1, 0, 0.0, path, 0.01),  # max_batch_age is keyword-only
    lambda p, path: p.init("p", "t", 1, 0, listening_path=path, max_batch_age=1),
])
def test_arguments_of_the_wrong_type_raise_type_error(tmp, call):
    with pytest.raises(TypeError):
        call(quorl.Probe(), str(tmp / "nobody.sock"))


def test_init_without_recorder_raises_and_leaves_probe_usable(tmp, unix_server):
    probe = quorl.Probe()
    with pytest.raises(RuntimeError, match="^Cannot connect to the recorder$"):
        probe.init("p", "t", 1, 0, listening_path=str(tmp / "nobody.sock"))
    probe.init("p", "t", 1, 0, listening_path=unix_server.path)
    with probe:
        pass
    del probe
    assert closed_stream(unix_server).tick_count() == 2


def test_init_tcp_without_listener_raises():
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    with pytest.raises(RuntimeError, match="^Cannot connect to the recorder via TCP$"):
        quorl.Probe().init_tcp("p", "t", 1, 0, "127.0.0.1", port)


def test_tcp_probe_streams_cycles(tcp_server):
    probe = quorl.Probe()
    probe.init_tcp("p", "t", 5, 3, "127.0.0.1", tcp_server.port, start=0.0)
    for _ in range(30):
        with probe:
            pass
    del probe
    stream = closed_stream(tcp_server)
    assert stream.tick_count() == 60
    assert stream.values(PERIOD) == [5_000_000]


def test_with_block_and_log_methods_add_ticks_in_order(unix_server):
    probe = quorl.Probe()
    probe.init("p", "t", 1, 0, listening_path=unix_server.path)
    with probe as entered:
        assert entered is probe
    probe.log_start()
    probe.log_end()
    probe.log()
    del probe, entered
    stream = closed_stream(unix_server)
    assert stream.tick_count() == 5
    kinds = [command for command, _ in stream.records]
    assert kinds[2] == REFERENCE and kinds[-1] == SENTINEL


def test_with_block_does_not_swallow_exceptions(unix_server):
    probe = quorl.Probe()
    probe.init("p", "t", 1, 0, listening_path=unix_server.path)
    with pytest.raises(ZeroDivisionError):
        with probe:
            1 / 0
    del probe
    assert closed_stream(unix_server).tick_count() == 2


@pytest.mark.parametrize("value, payload", [
    (0, 0), (5_000_000, 5_000_000), (2**63, -(2**63)), (2**64 - 1, -1),
    (datetime.timedelta(milliseconds=2), 2_000_000),
    (datetime.timedelta(microseconds=250), 250_000),
    (datetime.timedelta(days=1, seconds=1), 86_401_000_000_000),
    (datetime.timedelta(0), 0),
])
def test_set_threshold_sends_nanoseconds(unix_server, value, payload):
    probe = quorl.Probe()
    probe.init("p", "t", 1, 0, listening_path=unix_server.path)
    probe.set_threshold(threshold_ns=value)
    del probe
    assert closed_stream(unix_server).values(THRESHOLD) == [payload]


@pytest.mark.parametrize("value, error", [
    (0.002, TypeError),  # seconds or nanoseconds? neither is guessed
    (2e6, TypeError),
    ("2ms", TypeError),
    (None, TypeError),
    (-1, TypeError),
    (2**64, TypeError),
    (datetime.timedelta(microseconds=-1), ValueError),
    (datetime.timedelta.max, ValueError),
])
def test_set_threshold_refuses_what_is_not_a_duration(value, error):
    probe = quorl.Probe()
    with pytest.raises(error, match="threshold"):
        probe.set_threshold(value)
    assert probe.threshold is None


@pytest.mark.parametrize("receiver", [5, None, "probe"])
def test_enter_checks_what_it_is_called_on(receiver):
    with pytest.raises(TypeError):
        quorl.Probe.__enter__(receiver)
    with pytest.raises(TypeError):
        quorl.Probe.__new__(quorl.Probe).__enter__()  # never initialised


def test_probe_without_init_records_nothing_and_raises_nothing():
    probe = quorl.Probe()
    probe.log()
    probe.log_start()
    probe.log_end()
    probe.set_threshold(1)
    with probe:
        pass
    del probe
    gc.collect()


def test_names_end_at_an_embedded_nul(unix_server):
    probe = quorl.Probe()
    probe.init("pro\0cess", "ta\0sk", 1, 0, listening_path=unix_server.path)
    del probe
    stream = closed_stream(unix_server)
    assert (stream.process, stream.thread) == ("pro", "ta")


def test_negative_max_batch_age_raises_value_error(tmp):
    with pytest.raises(ValueError):
        quorl.Probe().init("p", "t", 1, 0, listening_path=str(tmp / "nobody.sock"),
                           max_batch_age=datetime.timedelta(microseconds=-1))


def received_ticks(server):
    """Ticks in what the server has received so far; a record still in flight is not counted."""
    try:
        return Stream(bytes(server.data)).tick_count()
    except struct.error:
        return -1


@pytest.mark.parametrize("age", [0.0, datetime.timedelta(0)])
def test_max_batch_age_zero_sends_every_tick_as_it_is_logged(unix_server, age):
    probe = quorl.Probe()
    probe.init("p", "t", 1, 0, listening_path=unix_server.path, max_batch_age=age)
    for logged in range(1, 6):
        probe.log()
        deadline = time.monotonic() + 10
        while received_ticks(unix_server) != logged:
            assert time.monotonic() < deadline, f"tick {logged} was not sent when logged"
            time.sleep(0.001)


def test_close_ends_the_stream_and_leaves_the_probe_harmless(unix_server):
    probe = quorl.Probe()
    probe.init("p", "t", 1, 0, listening_path=unix_server.path)
    with probe:
        pass
    assert probe.recording
    probe.close()
    stream = Stream(unix_server.wait())  # the connection ends while the probe still exists
    assert stream.tick_count() == 2 and stream.records[-1] == (SENTINEL, None)
    assert not probe.recording
    with probe:
        pass
    probe.close()
    del probe
    gc.collect()


def test_probe_without_init_is_not_recording_and_closes_quietly():
    probe = quorl.Probe()
    assert (probe.recording, probe.logged_ticks, probe.dropped_ticks, probe.threshold) == (False, 0, 0, None)
    probe.close()


# --- A probe against a recorder that stops reading -------------------------------------------

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


class Lines:
    """Reads a process's output on a thread, so that a test can wait for a line without hanging."""

    def __init__(self, stream):
        self.seen = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line)
        self._queue.put(None)

    def expect(self, text, timeout=60):
        """The next line that contains `text`; the lines before it are skipped."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._queue.get(timeout=max(deadline - time.monotonic(), 0))
            except queue.Empty:
                raise AssertionError(f"no line with {text!r} within {timeout} s: {self.seen}") from None
            if line is None:
                raise AssertionError(f"output ended without {text!r}: {self.seen}")
            self.seen.append(line)
            if text in line:
                return line


class Service:
    """examples/recorder_service.py in a process of its own, which a test can pause and kill."""

    def __init__(self, folder, path):
        self.folder, self.path = folder, path
        self.process = subprocess.Popen(
            [sys.executable, str(EXAMPLES / "recorder_service.py"), "--folder", str(folder),
             "--socket", path, "--poll-ms", "0.1"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = Lines(self.process.stdout)
        self.lines.expect("recording into")

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.lines.expect("recorder stopped")
        assert self.process.wait(timeout=60) == 0

    def tick_file(self):
        names = os.listdir(self.folder)
        assert len(names) == 1, names
        return self.folder / names[0]

    def cleanup(self):
        if self.process.poll() is None:
            self.resume()
            self.process.kill()
        self.process.wait()


@pytest.fixture
def service(tmp):
    service = Service(tmp / "rec", str(tmp / "r.sock"))
    yield service
    service.cleanup()


def start_child(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)


def counts(line):
    """The probe's counters from a child's line `logged <n> dropped <n>`."""
    match = re.search(r"logged (\d+) dropped (\d+)", line)
    assert match, line
    return int(match[1]), int(match[2])


def assert_holds_ticks(path, ticks):
    """The recorded file is complete: it holds `ticks` ticks and ends with the sentinel."""
    recorded = len(quorl.Parser(str(path)).samples())
    assert recorded == ticks
    with open(path, "rb") as file:
        file.seek(-4, os.SEEK_END)
        assert struct.unpack("<I", file.read()) == (SENTINEL,)


# The recorder runs on a thread of the probe's own process and reads nothing until the probe
# has stood still for a while, which it does only once the probe's buffer and the socket are
# full. If the probe waited holding the interpreter lock, the recorder could never run again.
RECORDER_THREAD_CHILD = """
    import os, sys, threading, time
    import quorl

    transport, folder, path = sys.argv[1:]
    recorder = quorl.Recorder(folder)
    probe = quorl.Probe()
    if transport == "local":
        listener = quorl.LocalListener(path)
        listener.listen()
        probe.init("proc", "busy", 1, 0, listening_path=path)
        accept = recorder.accept
    else:
        listener = quorl.TcpListener("127.0.0.1", 0)
        listener.listen()
        probe.init_tcp("proc", "busy", 1, 0, "127.0.0.1", listener.port)
        accept = recorder.accept_tcp
    draining, closed = threading.Event(), threading.Event()

    def stream_ended():
        names = os.listdir(folder)
        if not names:
            return False
        with open(os.path.join(folder, names[0]), "rb") as file:
            data = file.read()
        return data[-4:] == (0x80000010).to_bytes(4, "little")

    def record():
        accept(listener)
        last = -1
        while probe.logged_ticks != last:
            last = probe.logged_ticks
            time.sleep(0.3)
        print("held after", last, "ticks", flush=True)
        draining.set()
        while not (closed.is_set() and stream_ended()):
            for _ in range(256):
                recorder.process()
            time.sleep(0.01)
        recorder.close()

    thread = threading.Thread(target=record)
    thread.start()
    while not draining.is_set():
        with probe:
            pass
    for _ in range(100_000):
        with probe:
            pass
    probe.close()
    closed.set()
    thread.join()
    print("logged", probe.logged_ticks, "dropped", probe.dropped_ticks, flush=True)
"""


@pytest.mark.parametrize("transport", ["local", "tcp"])
def test_probe_waiting_for_a_recorder_thread_of_its_own_process_lets_it_run(tmp, transport):
    folder = tmp / "rec"
    child = start_child(RECORDER_THREAD_CHILD, transport, folder, tmp / "r.sock")
    try:
        output, _ = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        child.kill()
        output, _ = child.communicate()
        pytest.fail(f"the probe and the recorder thread hung:\n{output}")
    assert child.returncode == 0, output
    assert "held after" in output, output
    logged, dropped = counts(output)
    assert dropped == 0
    names = os.listdir(folder)
    assert len(names) == 1, names
    assert_holds_ticks(folder / names[0], logged)


# Logs as fast as it can into a recorder that has stopped reading, until Ctrl+C.
HELD_CHILD = """
    import sys, threading, time
    import quorl

    probe = quorl.Probe()
    probe.init("proc", "held", 1, 0, listening_path=sys.argv[1])

    def report_hold():
        last = -1
        while probe.logged_ticks != last:
            last = probe.logged_ticks
            time.sleep(0.3)
        print("held", flush=True)

    threading.Thread(target=report_hold, daemon=True).start()
    try:
        while True:
            with probe:
                pass
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.stdin.readline()  # the recorder reads again
        probe.close()
        print("logged", probe.logged_ticks, "dropped", probe.dropped_ticks, flush=True)
        sys.exit(3)
"""


# The child ends its stream after Ctrl+C either once the recorder reads again, and then loses
# nothing, or while the recorder is still stopped, and then gives up after about a second.
@pytest.mark.parametrize("recorder_back_before_close", [True, False])
def test_ctrl_c_reaches_a_probe_held_by_its_recorder_and_the_stream_stays_whole(
        service, recorder_back_before_close):
    child = start_child(HELD_CHILD, service.path)
    try:
        lines = Lines(child.stdout)
        service.lines.expect("New client")
        service.pause()
        lines.expect("held")
        child.send_signal(signal.SIGINT)
        lines.expect("interrupted")
        if recorder_back_before_close:
            service.resume()
        child.stdin.write("go\n")
        child.stdin.flush()
        logged, dropped = counts(lines.expect("logged", timeout=30))
        assert child.wait(timeout=30) == 3
    finally:
        service.resume()
        if child.poll() is None:
            child.kill()
        child.wait()
    assert dropped == 0 if recorder_back_before_close else dropped > 0
    service.lines.expect("Client disconnected (proc_held)", timeout=120)
    service.stop()
    assert_holds_ticks(service.tick_file(), logged - dropped)


# A 1 kHz loop, started once the test says so; prints the longest time a cycle's two ticks took.
PACED_CHILD = """
    import sys, time
    import quorl

    probe = quorl.Probe()
    probe.init("proc", "paced", 1, 0, listening_path=sys.argv[1])
    sys.stdin.readline()
    longest = 0.0
    next_start = time.monotonic()
    for _ in range(5000):
        before = time.perf_counter()
        with probe:
            pass
        longest = max(longest, time.perf_counter() - before)
        next_start += 0.001
        delay = next_start - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    probe.close()
    print("logged", probe.logged_ticks, "dropped", probe.dropped_ticks,
          f"longest cycle {longest * 1e6:.0f} us", flush=True)
"""


def test_paced_loop_rides_out_a_paused_recorder_and_every_tick_arrives(service):
    child = start_child(PACED_CHILD, service.path)
    try:
        lines = Lines(child.stdout)
        service.lines.expect("New client")
        service.pause()
        child.stdin.write("go\n")
        child.stdin.flush()
        time.sleep(3)
        service.resume()
        line = lines.expect("logged")
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
    print(line)  # the longest cycle, for the log: the loop should not have felt the pause
    logged, dropped = counts(line)
    assert (logged, dropped) == (10_000, 0)
    service.lines.expect("Client disconnected (proc_paced)")
    service.stop()
    assert_holds_ticks(service.tick_file(), logged)


def test_probe_keeps_logging_after_its_recorder_is_killed(service):
    probe = quorl.Probe()
    probe.init("proc", "orphan", 1, 0, listening_path=service.path)
    service.lines.expect("New client")
    with probe:
        pass
    assert probe.recording and probe.dropped_ticks == 0
    service.process.kill()
    service.process.wait()
    deadline = time.monotonic() + 20
    while probe.recording:
        assert time.monotonic() < deadline, "the probe did not notice that its recorder is gone"
        with probe:
            pass
        time.sleep(0.002)
    logged, dropped = probe.logged_ticks, probe.dropped_ticks
    for _ in range(100):
        with probe:
            pass
    assert probe.logged_ticks == logged + 200
    assert probe.dropped_ticks == dropped + 200
    assert not probe.recording
    probe.close()


def test_threshold_set_before_init_puts_every_stream_in_blackbox_mode(tmp, capfd):
    path = str(tmp / "r.sock")
    listener = quorl.LocalListener(path)
    listener.listen(4)
    recorder = quorl.Recorder(str(tmp / "rec"))
    probe = quorl.Probe()
    probe.set_threshold(datetime.timedelta(milliseconds=5))
    assert probe.threshold == datetime.timedelta(milliseconds=5)
    probe.init("proc", "first", 1, 0, listening_path=path)
    with probe:
        pass
    probe.init("proc", "second", 1, 0, listening_path=path)  # a later init announces it again
    with probe:
        pass
    probe.close()
    output = []

    def both_in_blackbox_mode():
        output.append(capfd.readouterr().out)
        text = "".join(output)
        return all(f"Blackbox mode: proc_{name} (threshold: 5000000 ns)" in text
                   for name in ("first", "second"))

    run_recorder(recorder, listener, both_in_blackbox_mode)


# A signal handler that raises again and again (a periodic alarm, Ctrl+C pressed repeatedly)
# while the recorder is stopped: every interrupted tick must fit or be counted as dropped.
ALARMED_CHILD = """
    import signal, sys, threading, time
    import quorl

    probe = quorl.Probe()
    probe.init("proc", "alarmed", 1, 0, listening_path=sys.argv[1])
    alarms = 0

    class Alarm(Exception):
        pass

    def log():
        probe.log()

    def on_alarm(number, frame):
        global alarms
        alarms += 1
        if frame.f_code is log.__code__:  # only inside the probe: the test's own code goes on
            raise Alarm

    def alarm_once_held():
        last = -1
        while probe.logged_ticks != last:
            last = probe.logged_ticks
            time.sleep(0.3)
        signal.setitimer(signal.ITIMER_REAL, 0.0003, 0.0003)

    signal.signal(signal.SIGALRM, on_alarm)
    threading.Thread(target=alarm_once_held, daemon=True).start()
    while alarms < 10_000:
        try:
            log()
        except Alarm:
            pass
    signal.setitimer(signal.ITIMER_REAL, 0)
    print("alarmed", flush=True)
    sys.stdin.readline()  # the recorder reads again
    probe.close()
    print("logged", probe.logged_ticks, "dropped", probe.dropped_ticks, flush=True)
"""


def test_probe_interrupted_again_and_again_while_held_keeps_a_whole_stream(service):
    child = start_child(ALARMED_CHILD, service.path)
    try:
        lines = Lines(child.stdout)
        service.lines.expect("New client")
        service.pause()
        lines.expect("alarmed", timeout=120)
        service.resume()
        child.stdin.write("go\n")
        child.stdin.flush()
        logged, dropped = counts(lines.expect("logged"))
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
        child.wait()
    assert dropped % 2 == 0  # ticks are left out in whole cycles, or every later cycle is misread
    service.lines.expect("Client disconnected (proc_alarmed)", timeout=120)
    service.stop()
    assert_holds_ticks(service.tick_file(), logged - dropped)
