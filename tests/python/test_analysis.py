"""quorl.stats, quorl.percentiles and quorl.histogram against plain Python computations."""
import math
import random

import pytest

import quorl
from conftest import stream_bytes

US, MS, S = 1_000, 1_000_000, 1_000_000_000
START = 1_706_745_599_250_000_000


def nearest_rank(values, percent):
    """The smallest value with at least `percent` % of the values at or below it, in exact
    arithmetic (percent as a decimal string)."""
    from fractions import Fraction
    ordered = sorted(values)
    rank = max(1, math.ceil(Fraction(percent) / 100 * len(ordered)))
    return ordered[rank - 1]


def within_bound(reported, exact):
    return abs(reported - exact) <= max(1, abs(exact) / 1000)


def test_stats_gives_every_figure(tmp):
    rng = random.Random(4)
    ticks, slot = [], START + MS
    for c in range(3000):
        slot += MS
        start = slot + rng.randrange(0, 50 * US) + (20 * MS if c == 1234 else 0)
        ticks += [start, start + rng.randrange(100 * US, 300 * US)]
    ticks.append(ticks[-1] + 777)  # a last cycle without its end
    path = tmp / "run.tick"
    path.write_bytes(stream_bytes(ticks, start=START, threshold=2 * MS))

    stats = quorl.stats(str(path), over="200us")
    jitter = [ticks[k] - ticks[k - 2] for k in range(2, len(ticks), 2)]
    up = [ticks[k + 1] - ticks[k] for k in range(0, len(ticks) - 1, 2)]
    assert stats["cycles"] == 3001 and stats["ticks"] == 6001
    assert stats["period_ns"] == MS and stats["priority"] == 0
    assert stats["end"] == "sentinel"
    for key, values in (("jitter_ns", jitter), ("up_ns", up)):
        figures = stats[key]
        assert figures["count"] == len(values)
        assert (figures["min"], figures["max"]) == (min(values), max(values))
        assert figures["mean"] == pytest.approx(sum(values) / len(values), rel=1e-12)
        for name in ("50", "90", "99", "99.9", "99.99"):
            assert within_bound(figures["p" + name], nearest_rank(values, name)), name
    assert stats["jitter_ns"]["max_at_ns"] == ticks[2 * 1234] - START
    assert stats["over"] == {"margin_ns": 200 * US, "limit_ns": 1200 * US,
                             "count": sum(1 for v in jitter if v > 1200 * US),
                             "threshold_ns": 2 * MS, "threshold_count": sum(1 for v in jitter if v > 2 * MS)}


def test_stats_of_a_recording_without_jitter_has_none_values(tmp):
    path = tmp / "one.tick"
    path.write_bytes(stream_bytes([START + MS]))
    stats = quorl.stats(str(path))
    assert stats["cycles"] == 1
    assert stats["jitter_ns"]["count"] == 0 and stats["jitter_ns"]["p99"] is None
    assert stats["up_ns"]["max"] is None


def test_stats_errors(tmp):
    junk = tmp / "junk.tick"
    junk.write_bytes(b"hello world, this is not a recording at all " * 4)
    with pytest.raises(RuntimeError, match=f"Cannot read {junk}: not a tick file"):
        quorl.stats(str(junk))
    with pytest.raises(RuntimeError, match="No such file"):
        quorl.stats(str(tmp / "missing.tick"))
    good = tmp / "good.tick"
    good.write_bytes(stream_bytes([START, START + MS]))
    with pytest.raises(ValueError, match="has no unit"):
        quorl.stats(str(good), over="10")


def test_percentiles_within_their_bound():
    rng = random.Random(9)
    values = [int(rng.lognormvariate(12, 2)) * rng.choice((1, 1, 1, -1)) for _ in range(50_000)]
    wanted = ["0", "0.1", "1", "25", "50", "75", "90", "99", "99.9", "99.99", "100"]
    reported = quorl.percentiles(values, [float(p) for p in wanted])
    assert len(reported) == len(wanted)
    for p, value in zip(wanted, reported):
        assert isinstance(value, int)
        assert within_bound(value, nearest_rank(values, p)), p
    assert quorl.percentiles(values) == quorl.percentiles(values, [50, 90, 99, 99.9, 99.99])


def test_percentiles_take_any_iterable_and_round_floats():
    assert quorl.percentiles(iter([3, 1, 2]), [0, 50, 100]) == [1, 2, 3]
    assert quorl.percentiles((2.4, 2.6, -0.6), [0, 50, 100]) == [-1, 2, 3]
    assert quorl.percentiles(range(1, 1001), [99.9]) == [999]


@pytest.mark.parametrize("values, percentiles, error", [
    ([], [50], "empty"),
    ([1, 2], [101], "between 0 and 100"),
    ([1, 2], [-1], "between 0 and 100"),
    ([1.0, float("nan")], [50], "finite"),
])
def test_percentiles_refuse_what_has_none(values, percentiles, error):
    with pytest.raises(ValueError, match=error):
        quorl.percentiles(values, percentiles)


def test_histogram_counts_every_value_in_its_bucket():
    rng = random.Random(2)
    values = [rng.randrange(-50 * US, 3 * MS) for _ in range(20_000)] + [10 * S]
    buckets = quorl.histogram(values, 10 * US)
    counted = {}
    for v in values:
        counted[v // (10 * US)] = counted.get(v // (10 * US), 0) + 1
    assert buckets == [(k * 10 * US, (k + 1) * 10 * US, counted[k]) for k in sorted(counted)]


def test_histogram_refuses_an_empty_bucket():
    with pytest.raises(ValueError, match="positive"):
        quorl.histogram([1, 2, 3], 0)
    assert quorl.histogram([], 5) == []
