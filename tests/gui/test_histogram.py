"""The Histogram tab of the real program: it opens with a click and draws the distribution of
both recordings' jitter as bars in the curves' colours."""

from collections import Counter

from conftest import WIDTH, settled_grab, viewer_window
from test_editor import click, pixel, tab_spans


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


def test_the_histogram_tab_draws_bars_in_each_curves_colour(tmp_path, display, recordings):
    with viewer_window(display, [recordings], tmp_path) as (process, connection, window):
        plots = settled_grab(connection, window)
        tabs = tab_spans(plots, 41)
        assert len(tabs) == 4, tabs  # Times Diff, Times Up, Histogram, Editor
        click(display, sum(tabs[2]) // 2, 41)
        histogram = settled_grab(connection, window, changed_from=plots)

    colours = legend_swatch_colours(histogram)
    assert len(colours) == 2, colours
    # Below the legend: the bars' outlines, in the curves' own colours. The curves' bars overlap
    # where the two recordings' jitter does, and the later curve's cover the earlier's, so how
    # much of a colour shows depends on the recordings: dozens of pixels, not a fixed area.
    area = Counter(pixel(histogram, x, y) for y in range(250, 740) for x in range(100, WIDTH - 30))
    for colour in colours:
        assert area[colour] > 20, (colour, area[colour])
