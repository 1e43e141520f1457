import datetime
import gc
import os
import socket
import time

import pytest

import quorl
from conftest import run_recorder

MS = 1_000_000


def tick_files(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".tick"))


@pytest.mark.parametrize("durations", [
    {},
    {"pre_duration": 0.5, "post_duration": 1.0},
    {"pre_duration": datetime.timedelta(seconds=3), "post_duration": 2.5},
])
def test_recorder_accepts_durations_as_timedelta_or_float(tmp, durations):
    quorl.Recorder(str(tmp / "rec"), **durations)
    assert (tmp / "rec").is_dir()


def test_recorder_refuses_int_durations(tmp):
    with pytest.raises(TypeError):
        quorl.Recorder(str(tmp / "rec"), 5, 5)


def test_recorder_folder_that_cannot_be_made_raises(tmp):
    (tmp / "plain").write_text("x")
    with pytest.raises(RuntimeError):
        quorl.Recorder(str(tmp / "plain" / "rec"))


def test_accept_without_pending_connection_returns_none(tmp):
    listener = quorl.LocalListener(str(tmp / "r.sock"))
    listener.listen()
    recorder = quorl.Recorder(str(tmp / "rec"))
    assert recorder.accept(listener) is None
    recorder.process()


def test_listen_error_carries_the_system_message(tmp):
    listener = quorl.LocalListener(str(tmp / "missing" / "r.sock"))
    with pytest.raises(RuntimeError, match="No such file or directory"):
        listener.listen()


def test_second_local_listener_on_a_live_path_raises_naming_it_and_leaves_the_first_serving(tmp):
    path = str(tmp / "r.sock")
    first = quorl.LocalListener(path)
    first.listen(4)
    second = quorl.LocalListener(path)
    with pytest.raises(RuntimeError) as raised:
        second.listen()
    assert str(raised.value) == f"Cannot listen on {path}: Address already in use"
    del second
    gc.collect()

    assert os.path.exists(path), "the failed listener removed the first one's socket file"
    with socket.socket(socket.AF_UNIX) as client:
        client.connect(path)  # raises if the path no longer leads to the first listener


def test_tcp_listen_error_names_the_address_and_port():
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        with pytest.raises(RuntimeError) as raised:
            quorl.TcpListener("127.0.0.1", port).listen()
        assert str(raised.value) == f"Cannot listen on 127.0.0.1:{port}: Address already in use"
    finally:
        holder.close()


def test_tcp_listener_defaults_listen_on_a_system_chosen_port():
    listener = quorl.TcpListener()
    listener.listen()
    assert listener.port != 0


def test_listeners_tell_their_address_read_only(tmp):
    local = quorl.LocalListener(str(tmp / "r.sock"))
    tcp = quorl.TcpListener("127.0.0.1", 5555)
    assert local.path == str(tmp / "r.sock")
    assert tcp.port == 5555  # before listening: the port it was given
    with pytest.raises(AttributeError):
        local.path = "elsewhere"
    with pytest.raises(AttributeError):
        tcp.port = 1


def test_probe_records_through_the_port_a_tcp_listener_chose(tmp, capfd):
    listener = quorl.TcpListener("127.0.0.1", 0)
    listener.listen()
    port = listener.port
    assert port != 0
    folder = tmp / "rec"
    recorder = quorl.Recorder(str(folder))
    start_ns = time.time_ns() // 1000 * 1000  # whole microseconds, as samples come back
    probe = quorl.Probe()
    probe.init_tcp("proc", "over_tcp", 1, 10, "127.0.0.1", port,
                   datetime.timedelta(microseconds=start_ns // 1000))
    logged = []  # the clock before and after each tick, which the tick lies between
    for _ in range(50):
        before = time.time_ns()
        probe.log()
        logged.append((before, time.time_ns()))
    del probe  # flushes and ends the stream
    gc.collect()
    output = []

    def disconnected():
        output.append(capfd.readouterr().out)
        return "Client disconnected (proc_over_tcp)" in "".join(output)

    run_recorder(recorder, listener, disconnected, accept="accept_tcp")
    del recorder
    gc.collect()

    names = tick_files(folder)
    assert len(names) == 1 and names[0].endswith("_proc_over_tcp.tick"), names
    samples = quorl.Parser(str(folder / names[0])).samples()
    assert len(samples) == len(logged)
    us = datetime.timedelta(microseconds=1)
    for sample, (before, after) in zip(samples, logged):
        assert (before - start_ns) // 1000 <= sample // us <= (after - start_ns) // 1000


def free_tcp_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


@pytest.mark.parametrize("transport", ["local", "tcp"])
def test_recording_end_to_end(tmp, capfd, transport):
    """A normal and a blackbox probe stream into one recorder; the files hold every tick."""
    if transport == "local":
        address = str(tmp / "r.sock")
        listener = quorl.LocalListener(address)
        accept = "accept"

        def connect(probe, thread):
            probe.init("proc", thread, 1, 10, listening_path=address)
    else:
        port = free_tcp_port()
        listener = quorl.TcpListener("127.0.0.1", port)
        accept = "accept_tcp"

        def connect(probe, thread):
            probe.init_tcp("proc", thread, 1, 10, "127.0.0.1", port)
    listener.listen(4)
    folder = tmp / "rec"
    # Histories long enough that the whole run is in the capture, however slow the machine.
    recorder = quorl.Recorder(str(folder), 600.0, 600.0)

    normal, blackbox = quorl.Probe(), quorl.Probe()
    connect(normal, "normal")
    connect(blackbox, "blackbox")
    blackbox.set_threshold(5 * MS)
    for _ in range(200):
        with normal:
            pass
        with blackbox:
            pass
    time.sleep(0.02)  # the blackbox probe's next cycle starts late: an overrun
    for _ in range(3):
        with blackbox:
            pass
    del normal, blackbox  # flushes and ends both streams
    gc.collect()
    output = []

    def capture_complete():
        output.append(capfd.readouterr().out)
        return "Blackbox recording complete (proc_blackbox)" in "".join(output)

    run_recorder(recorder, listener, capture_complete, accept=accept)
    del recorder
    gc.collect()

    names = tick_files(folder)
    assert len(names) == 2, names
    normal_file = next(n for n in names if "_normal" in n)
    capture_file = next(n for n in names if "_blackbox_" in n)
    assert len(quorl.Parser(str(folder / normal_file)).samples()) == 400
    capture = quorl.Parser(str(folder / capture_file))
    assert capture.name.startswith("blackbox@")
    assert len(capture.samples()) == 406  # everything: the whole run is within the history
