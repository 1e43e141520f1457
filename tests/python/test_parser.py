import datetime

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
        assert view.format == "d" and view.itemsize == 8
        assert view.c_contiguous and view.readonly
        assert len(view) == 2


def test_series_outlive_their_parser(tmp):
    parser = quorl.Parser(write(tmp, stream_bytes([i * MS for i in range(1001)])))
    x, y = parser.generate_times_diff()
    del parser
    assert len(x) == 500 and y[-1] == 2.0 and x[-1] == 1.0


def test_missing_file_raises_cannot_open(tmp):
    with pytest.raises(RuntimeError, match="^Cannot open file$"):
        quorl.Parser(str(tmp / "missing.tick"))


@pytest.mark.parametrize("data", [b"", stream_bytes([]), b"\x02\x00" * 100])
def test_stream_without_ticks_raises_failed(tmp, data):
    with pytest.raises(RuntimeError, match="^Failed$"):
        quorl.Parser(write(tmp, data))


def test_path_is_required_and_positional():
    with pytest.raises(TypeError):
        quorl.Parser()
