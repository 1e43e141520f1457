import datetime
import gc
import os
import socket

import pytest

import quorl
from conftest import (AFTER_IMPORT_NS, BEFORE_IMPORT_NS, PERIOD, PRIORITY, REFERENCE, SENTINEL,
                      THRESHOLD, Stream)


def closed_stream(server):
    """The stream a probe sent, once the test has dropped the probe (which ends the stream)."""
    gc.collect()
    return Stream(server.wait())


def test_init_writes_header_with_import_time_then_period_and_priority(unix_server):
    probe = quorl.Probe()
    probe.init("proc", "task", 10, 50, listening_path=unix_server.path)
    del probe
    stream = closed_stream(unix_server)
    assert (stream.major, stream.minor) == (2, 0)
    assert (stream.process, stream.thread) == ("proc", "task")
    # The default start is the module's load time, in whole microseconds.
    assert BEFORE_IMPORT_NS - 1000 <= stream.start <= AFTER_IMPORT_NS
    assert stream.start % 1000 == 0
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


@pytest.mark.parametrize("call", [
    lambda p, path: p.init("p", "t", 1, 0, start=2, listening_path=path),  # an int is ambiguous
    lambda p, path: p.init("p", "t", -1, 0, listening_path=path),  # negative period
    lambda p, path: p.init("p", "t", 1.5, 0, listening_path=path),  # float period
    lambda p, path: p.init("p", "t", 1, 2**31, listening_path=path),  # priority out of int32
    lambda p, path: p.init("p", "t", 1, 0, start=float("nan"), listening_path=path),
    lambda p, path: p.set_threshold(-1),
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


@pytest.mark.parametrize("value, payload", [(0, 0), (5_000_000, 5_000_000), (2**63, -(2**63)),
                                            (2**64 - 1, -1)])
def test_set_threshold_sends_nanoseconds(unix_server, value, payload):
    probe = quorl.Probe()
    probe.init("p", "t", 1, 0, listening_path=unix_server.path)
    probe.set_threshold(value)
    del probe
    assert closed_stream(unix_server).values(THRESHOLD) == [payload]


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
