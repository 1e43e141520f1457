"""The Histogram tab of the real program: it opens with a click and draws the distribution of
both recordings' jitter as bars in the curves' colours."""

from collections import Counter

import pytest
from conftest import WIDTH, record, settled_grab, viewer_window
from test_editor import click, pixel, tab_spans


@pytest.fixture(scope="module")
def periods_apart(tmp_path_factory):
    """Two recordings of loops at 1 ms and at 3 ms, one after the other: their jitter lies
    apart, so neither curve's bars can hide the other's."""
    folder = tmp_path_factory.mktemp("periods_apart")
    record(folder / "fast.tick", 1.2, period_ms=1)
    record(folder / "slow.tick", 1.2, period_ms=3)
    return folder


def legend_swatch_colours(grab):
    """Colours that fill a legend swatch in the plot's top left corner: runs of at least 8
    equal pixels on 10 to 20 rows (the background runs on every row, text never that long)."""
    rows = Counter()
    for y in range(80, 200):
        run, previous = 0, None
        for x in range(20, 200):
            colour = pixel(grab, x, y)
            run = run + 1 if colour == previous else 1
            previous = colour
            if run == 8:
                rows[colour] += 1
    return [colour for colour, count in rows.items() if 10 <= count <= 20]


def test_the_histogram_tab_draws_bars_in_each_curves_colour(tmp_path, display, periods_apart):
    with viewer_window(display, [periods_apart], tmp_path) as (process, connection, window):
        plots = settled_grab(connection, window)
        tabs = tab_spans(plots, 41)
        assert len(tabs) == 4, tabs  # Times Diff, Times Up, Histogram, Editor
        click(display, sum(tabs[2]) // 2, 41)
        histogram = settled_grab(connection, window, changed_from=plots)

    colours = legend_swatch_colours(histogram)
    assert len(colours) == 2, colours
    # Below the legend: the bars' outlines, in the curves' own colours, around 1 ms and 3 ms.
    # How much of a colour shows depends on the live recordings: dozens of pixels at least, not
    # a fixed area.
    area = Counter(pixel(histogram, x, y) for y in range(250, 740) for x in range(100, WIDTH - 30))
    for colour in colours:
        assert area[colour] > 20, (colour, area[colour])
