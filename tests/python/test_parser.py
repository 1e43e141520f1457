import datetime
import os
from array import array
import subprocess

import pytest

import quorl
from conftest import stream_bytes

MS = 1_000_000


def write(tmp, data, name="stream.tick"):
    path = tmp / name
    path.write_bytes(data)
    return str(path)


def test_properties_and_samples(tmp):
    start = 1_706_745_599_250_000_000
    path = write(tmp, stream_bytes([start + 7, start + 1007], start=start, process="ctrl", thread="loop"))
    parser = quorl.Parser(path)
    assert parser.name == "loop"
    assert parser.process == "ctrl"
    assert parser.start_time == datetime.timedelta(microseconds=start // 1000)
    samples = parser.samples()
    assert isinstance(samples, quorl.nsVector)
    assert list(samples) == [datetime.timedelta(0), datetime.timedelta(microseconds=1)]


@pytest.mark.parametrize("declared, ended, expected", [
    ({}, True, (datetime.timedelta(milliseconds=1), 0, None)),
    ({"period": 500_000, "priority": 80, "threshold": 2 * MS}, True,
     (datetime.timedelta(microseconds=500), 80, datetime.timedelta(milliseconds=2))),
    ({"period": None, "priority": None}, False, (None, None, None)),
], ids=["probe defaults", "fast guarded loop", "nothing declared, writer died"])
def test_the_stream_tells_its_period_priority_threshold_and_whether_it_ended(tmp, declared, ended,
                                                                              expected):
    start = 1_706_745_599_250_000_000
    path = write(tmp, stream_bytes([start, start + MS], start=start, sentinel=ended, **declared))
    parser = quorl.Parser(path)
    assert (parser.period, parser.priority, parser.threshold) == expected
    assert parser.ended_cleanly is ended
    assert parser.start == datetime.datetime(2024, 1, 31, 23, 59, 59, 250_000, tzinfo=datetime.timezone.utc)


def test_samples_are_independent_copies(tmp):
    parser = quorl.Parser(write(tmp, stream_bytes([0, MS, 2 * MS])))
    first, second = parser.samples(), parser.samples()
    first.append(datetime.timedelta(seconds=9))
    del first[0]
    assert len(second) == 3 and len(parser.samples()) == 3


def test_series_are_float64_buffers_with_the_points(tmp):
    ticks = [0, 5 * MS, 10 * MS, 17 * MS]
    parser = quorl.Parser(write(tmp, stream_bytes(ticks)))
    x, y = parser.generate_times_diff()
    assert (list(x), list(y)) == ([0.01], [10.0])
    x, y = parser.generate_times_up()
    assert (list(x), list(y)) == ([0.0, 0.01], [5.0, 7.0])
    for view in (x, y):
        assert isinstance(view, memoryview)
        assert view.format == "d" and view.itemsize == 8 and view.readonly
        assert len(view) == 2 and view.tobytes() == array("d", view.tolist()).tobytes()
    # Both coordinates are views over one array of points, not copies of it.
    assert (x.strides, y.strides) == ((16,), (16,))


def test_ticks_in_nanoseconds_are_the_samples_without_a_copy(tmp):
    ticks = [0, 5 * MS, 10 * MS, 17 * MS, 2**40]
    parser = quorl.Parser(write(tmp, stream_bytes(ticks)))
    view = parser.samples_ns()
    assert view.format == "q" and view.readonly and view.c_contiguous
    assert list(view) == ticks  # nanoseconds kept where samples() rounds to microseconds
    del parser
    assert list(view) == ticks


def test_thread_and_name_are_the_task_the_probe_was_given(tmp):
    parser = quorl.Parser(write(tmp, stream_bytes([0, MS])))
    assert parser.thread == parser.name != parser.process


def test_series_outlive_their_parser(tmp):
    parser = quorl.Parser(write(tmp, stream_bytes([i * MS for i in range(1001)])))
    x, y = parser.generate_times_diff()
    del parser
    assert len(x) == 500 and y[-1] == 2.0 and x[-1] == 1.0


def missing(tmp):
    return str(tmp / "missing.tick")


def folder(tmp):
    (tmp / "folder.tick").mkdir()
    return str(tmp / "folder.tick")


def fifo(tmp):
    path = str(tmp / "fifo.tick")
    os.mkfifo(path)
    return path


def unreadable(tmp):
    path = write(tmp, stream_bytes([0, MS]), "unreadable.tick")
    os.chmod(path, 0)
    return path


def contents(data):
    return lambda tmp: write(tmp, data)


@pytest.fixture
def released_fifos(tmp):
    """Lets a reader that waits in open() for a FIFO's writer go on, to an empty stream, so that
    a parser which blocks there fails its test instead of hanging it."""
    writers = []

    def release(path):
        writers.append(subprocess.Popen(["sh", "-c", 'exec 3>"$1"', "sh", path]))

    yield release
    for writer in writers:
        writer.kill()
        writer.wait()


@pytest.mark.parametrize("make, message", [
    (missing, "Cannot open {}: No such file or directory"),
    (unreadable, "Cannot open {}: Permission denied"),
    (folder, "Cannot read {}: not a regular file"),
    (lambda tmp: "/dev/zero", "Cannot read {}: not a regular file"),
    (fifo, "Cannot read {}: not a regular file"),
    (contents(b""), "{} holds no ticks"),
    (contents(stream_bytes([MS])[:20]), "{} holds no ticks"),  # cut off inside its header
    (contents(stream_bytes([])), "{} holds no ticks"),  # header and commands, no tick
    (contents(b"\x02\x00" * 100), "{} holds no ticks"),
], ids=["missing", "permission", "folder", "device", "fifo", "empty", "cut-header", "no-tick",
        "garbage"])
def test_unreadable_paths_raise_naming_the_path_and_the_reason(tmp, released_fifos, make, message):
    if make is unreadable and os.geteuid() == 0:
        pytest.skip("root reads files whatever their mode")
    path = make(tmp)
    if make is fifo:
        released_fifos(path)
    with pytest.raises(RuntimeError) as raised:
        quorl.Parser(path)
    assert str(raised.value) == message.format(path)


def test_path_is_required_and_positional():
    with pytest.raises(TypeError):
        quorl.Parser()
