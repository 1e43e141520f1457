"""quorl_gui's window on Xvfb: what it draws, the screenshot it writes, keys and closing."""

import os
import re
import struct
import time
from array import array

import pytest

from conftest import (
    HEIGHT,
    POINTER_PARKING,
    WIDTH,
    check_no_sanitizer_report,
    differing_words,
    press,
    read_png,
    run_gui,
    settled_grab,
    viewer_window,
    xdotool,
    xvfb_server,
)

MSAA_LINE = re.compile(
    r"^(Hardware MSAA enabled \((\d+) samples max\)"
    r"|Hardware MSAA not supported \(max samples: (\d+)\), using software anti-aliasing)$",
    re.MULTILINE,
)
FRAME_LINE = re.compile(
    r"^frame (\d+): (\d+\.\d{3}) ms CPU main thread, (\d+\.\d{3}) ms CPU process, "
    r"(\d+\.\d{3}) ms wall$",
    re.MULTILINE,
)
# The dark style's menu bar, the first rows of the window.
MENU_BAR = (36, 36, 36)
# The dark style's window background as it has always looked over the clear colour, and the
# window's border around it.
WINDOW_BACKGROUND = (21, 22, 23)
WINDOW_BORDER = (65, 66, 75)
# The dark style's scrollbar grab.
SCROLLBAR_GRAB = (79, 79, 79)
# The status bar's square and label for a view drawn at full resolution.
STATUS_GREEN = (0, 255, 0)


def screenshot(tmp_path, display, args, cwd=None, name="shot.png"):
    result = run_gui([*args, "--screenshot", tmp_path / name], cwd or tmp_path, display=display)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    return read_png(tmp_path / name), result


@pytest.fixture(scope="module")
def empty_picture(tmp_path_factory, display):
    folder = tmp_path_factory.mktemp("empty")
    picture, _ = screenshot(folder, display, [folder])
    return picture


def curve_pixels(picture, empty):
    """Pixels in a colour that a window without curves does not have at all."""
    background = set(empty.pixels())
    return sum(pixel not in background for pixel in picture.pixels())


def test_empty_folder_shows_the_window_upright_at_1280_by_800(empty_picture):
    assert (empty_picture.width, empty_picture.height) == (WIDTH, HEIGHT)
    # Rows come top first: the menu bar spans the top, not the bottom.
    top = [empty_picture.pixel(x, 4) for x in range(200, WIDTH - 20, 10)]
    bottom = [empty_picture.pixel(x, HEIGHT - 5) for x in range(200, WIDTH - 20, 10)]
    assert top.count(MENU_BAR) > 0.9 * len(top)
    assert bottom.count(MENU_BAR) < 0.1 * len(bottom)
    # Background and border, to the level: the framebuffer is cleared to the colour the
    # window's background would blend to, and the border is still drawn on the edges.
    assert empty_picture.pixel(WIDTH // 2, HEIGHT // 2) == WINDOW_BACKGROUND
    assert [empty_picture.pixel(x, HEIGHT // 2) for x in (0, WIDTH - 1)] == [WINDOW_BORDER] * 2
    assert empty_picture.pixel(WIDTH // 2, HEIGHT - 1) == WINDOW_BORDER


@pytest.mark.parametrize(
    "args, cwd",
    [
        (["{folder}"], None),
        (["{folder}/first.tick", "{folder}/second.tick"], None),
        (["{folder}/*.tick"], None),
        ([], "{folder}"),
    ],
    ids=["folder", "files", "glob pattern", "no argument loads the current folder"],
)
def test_recordings_are_drawn_as_curves(tmp_path, display, recordings, empty_picture, args, cwd):
    args = [arg.format(folder=recordings) for arg in args]
    picture, result = screenshot(tmp_path, display, args,
                                 cwd=cwd.format(folder=recordings) if cwd else None)
    assert (picture.width, picture.height) == (WIDTH, HEIGHT)
    # Two curves of 1200 samples across the plot leave thousands of pixels in their colours.
    assert curve_pixels(picture, empty_picture) > 3000
    assert picture.pixel(600, 4) == MENU_BAR


def test_msaa_support_is_reported_once(tmp_path, display):
    _, result = screenshot(tmp_path, display, [tmp_path])
    lines = MSAA_LINE.findall(result.stdout)
    assert len(lines) == 1, result.stdout
    _, enabled, not_supported = lines[0]
    # Mesa's software renderer, which Xvfb uses, offers 4 samples or more.
    assert enabled and int(enabled) >= 4 and not not_supported


def test_frame_times_print_a_line_per_drawn_frame(tmp_path, display, recordings):
    _, result = screenshot(tmp_path, display, [recordings, "--frame-times"])
    frames = FRAME_LINE.findall(result.stdout)
    # The picture is taken in the second frame at the earliest.
    assert len(frames) >= 2, result.stdout
    assert [int(number) for number, *_ in frames] == list(range(1, len(frames) + 1))
    assert sum(float(main) for _, main, _, _ in frames) > 0
    assert all(float(wall) > 0 for *_, wall in frames)

    _, quiet = screenshot(tmp_path, display, [recordings])
    assert "frame " not in quiet.stdout


@pytest.mark.parametrize(
    "target, reason",
    [("/dev/full", "No space left on device"),
     ("{tmp}/no/such/folder/shot.png", "No such file or directory"),
     ("{tmp}", "Is a directory")],
    ids=["full device", "missing folder", "folder in the way"],
)
def test_unwritable_screenshot_exits_1(tmp_path, display, target, reason):
    target = target.format(tmp=tmp_path)
    result = run_gui([tmp_path, "--screenshot", target], tmp_path, display=display)
    assert result.returncode == 1
    assert result.stderr == f"Error: cannot write screenshot '{target}': {reason}\n"


@pytest.fixture
def running_viewer(tmp_path, display, recordings):
    """quorl_gui on the recordings with its window, the X connection, and the process."""
    with viewer_window(display, [recordings], tmp_path) as running:
        yield running


def test_keys_change_the_view_and_closing_ends_with_status_0(display, running_viewer):
    process, connection, window = running_viewer
    fitted = settled_grab(connection, window)

    # Zooming with the wheel over the plot changes the view; Escape fits it again.
    xdotool(display, "mousemove", "--sync", WIDTH // 2, HEIGHT // 2)
    xdotool(display, "click", "--repeat", 3, "--delay", 50, 4)
    xdotool(display, "mousemove", "--sync", *POINTER_PARKING)
    zoomed = settled_grab(connection, window, changed_from=fitted)
    assert differing_words(fitted, zoomed) > 1000
    press(display, window, "Escape")
    assert settled_grab(connection, window, changed_from=zoomed) == fitted

    # Ctrl+B opens the statistics sidebar at the left and closes it again.
    press(display, window, "b", modifier="Control_L")
    with_sidebar = settled_grab(connection, window, changed_from=fitted)
    assert differing_words(fitted, with_sidebar, columns=(0, 250)) > 5000
    press(display, window, "b", modifier="Control_L")
    assert settled_grab(connection, window, changed_from=with_sidebar) == fitted

    connection.request_close(window)
    stdout, stderr = process.communicate(timeout=60)
    check_no_sanitizer_report(stderr)
    assert process.returncode == 0, stderr
    assert stderr == ""
    assert len(MSAA_LINE.findall(stdout)) == 1


def differing_in_box(a, b, box):
    """How many pixels differ between two grabs inside box (x0, y0, x1, y1)."""
    x0, y0, x1, y1 = box
    count = 0
    for y in range(y0, y1):
        row = y * WIDTH * 4
        count += sum(a[row + x * 4 : row + x * 4 + 4] != b[row + x * 4 : row + x * 4 + 4]
                     for x in range(x0, x1))
    return count


def test_one_pointer_move_over_a_curve_shows_the_tooltip(display, running_viewer):
    process, connection, window = running_viewer
    fitted = settled_grab(connection, window)

    # A single motion event: the frames it brings lay the tooltip out and then show it.
    x, y = WIDTH // 2, HEIGHT // 2
    xdotool(display, "mousemove", "--sync", x, y)
    hovered = settled_grab(connection, window, changed_from=fitted)
    # Below and right of the pointer, away from the crosshair lines, only the tooltip's box
    # can change the picture, and it covers that area.
    box = (x + 40, y + 25, x + 140, y + 55)
    assert differing_in_box(fitted, hovered, box) > 0.8 * 100 * 30

    xdotool(display, "mousemove", "--sync", *POINTER_PARKING)
    assert settled_grab(connection, window, changed_from=hovered) == fitted
    connection.request_close(window)
    process.communicate(timeout=60)
    assert process.returncode == 0



def status_bar_rows(picture):
    """The rows that hold the status bar's green square and label."""
    return [y for y in range(picture.height)
            if any(picture.pixel(x, y) == STATUS_GREEN for x in range(0, 300))]


def test_nothing_scrolls_in_the_plot_tab(tmp_path, display, recordings):
    picture, _ = screenshot(tmp_path, display, [recordings])
    column = [picture.pixel(WIDTH - 8, y) for y in range(60, HEIGHT - 40)]
    assert SCROLLBAR_GRAB not in column


def test_at_content_scale_1_5_everything_grows_and_the_window_fits_the_screen(
        tmp_path, display, recordings):
    plain, _ = screenshot(tmp_path, display, [recordings], name="plain.png")
    # 144 dpi against X's 96: a content scale of 1.5, on a 1600 x 1000 screen that the
    # window's 1920 x 1200 would not fit.
    with xvfb_server(1600, 1000, ["Xft.dpi:\t144"]) as scaled_display:
        scaled, _ = screenshot(tmp_path, scaled_display, [recordings], name="scaled.png")
    assert (scaled.width, scaled.height) == (1600, 1000)
    plain_rows, scaled_rows = status_bar_rows(plain), status_bar_rows(scaled)
    assert plain_rows and scaled_rows
    # The status bar is whole, inside the window, and 1.5 times as tall as at scale 1.
    assert scaled_rows[-1] < scaled.height - 2
    plain_height = plain_rows[-1] - plain_rows[0] + 1
    scaled_height = scaled_rows[-1] - scaled_rows[0] + 1
    assert 1.35 <= scaled_height / plain_height <= 1.65, (plain_height, scaled_height)


LONG_START = 1_700_000_000_000_000_000
# Cycles per block of write_long_recording: one reference command, then sample words.
BLOCK_CYCLES = 2000


def long_recording_blocks(first_block, blocks):
    """Blocks of a 1 kHz recording: for every 2 s of ticks one reference command, then the
    sample words of the start and end of each cycle, in ns from the reference."""
    offsets = array("I")
    for cycle in range(BLOCK_CYCLES):
        offsets.extend((cycle * 1_000_000, cycle * 1_000_000 + 300_000))
    samples = offsets[1:].tobytes()
    data = bytearray()
    for block in range(first_block, first_block + blocks):
        reference = LONG_START + block * BLOCK_CYCLES * 1_000_000
        data += struct.pack("<Iq", 0x80000004, reference) + samples
    return bytes(data)


def recording_header(process, thread):
    """The header of a recording that starts at LONG_START, and the stream's first command."""
    header = struct.pack("<HHIQ", 2, 0, 0, 0) + bytes(16) + struct.pack("<q", LONG_START)
    header += struct.pack("<H", len(process)) + process + struct.pack("<H", len(thread)) + thread
    header += bytes(8)
    header += bytes(-len(header) % 8)
    header = header[:8] + struct.pack("<Q", len(header)) + header[16:]
    return header + struct.pack("<H", 1) + bytes(6)


def write_long_recording(path, cycles, sentinel=True):
    """A 1 kHz recording of `cycles` cycles, written block by block without the probe."""
    with open(path, "wb") as out:
        out.write(recording_header(b"long", b"loop"))
        out.write(long_recording_blocks(0, cycles // BLOCK_CYCLES))
        if sentinel:
            out.write(struct.pack("<I", 0x80000010))


def test_a_crowded_curve_shows_its_one_long_cycle_from_bottom_to_top(tmp_path, display, empty_picture):
    # 2000 cycles of 1 ms on some 1200 pixel columns, and one of 31 ms: the curve is painted
    # per pixel column, and the long cycle is a column of the curve's own colour from the 1 ms
    # level near the plot's bottom to the 31 ms one near its top.
    offsets = array("I")
    for cycle in range(2000):
        start = cycle * 1_000_000 + (30_000_000 if cycle > 1200 else 0)
        offsets.extend((start, start + 300_000))
    with open(tmp_path / "spike.tick", "wb") as out:
        out.write(recording_header(b"spike", b"loop"))
        out.write(struct.pack("<Iq", 0x80000004, LONG_START) + offsets[1:].tobytes())
        out.write(struct.pack("<I", 0x80000010))
    picture, _ = screenshot(tmp_path, display, [tmp_path / "spike.tick"])
    background = set(empty_picture.pixels())
    tallest = 0
    for x in range(picture.width):
        run, previous = 0, None
        for y in range(picture.height):
            colour = picture.pixel(x, y)
            run = run + 1 if colour == previous and colour not in background else 1
            previous = colour
            tallest = max(tallest, run)
    assert tallest > 0.6 * HEIGHT, tallest


def test_the_window_is_drawn_and_closes_while_a_long_recording_loads(tmp_path, display):
    # 12 million cycles under twelve names (links to one file): reading starts before the window
    # is made, so a single such file may be read before it is up, but not all twelve.
    files = 12
    write_long_recording(tmp_path / "long_00.tick", 12_000_000)
    for index in range(1, files):
        os.link(tmp_path / "long_00.tick", tmp_path / f"long_{index:02}.tick")
    with viewer_window(display, [tmp_path], tmp_path) as (process, connection, window):
        # Not a settled picture: the progress line changes it four times a second.
        deadline = time.monotonic() + 60
        menu_bar = []
        while time.monotonic() < deadline:
            picture = connection.grab(window)
            menu_bar = [picture[(4 * WIDTH + x) * 4 : (4 * WIDTH + x) * 4 + 3]
                        for x in range(300, 1200, 10)]
            if menu_bar.count(bytes(MENU_BAR)) > 0.5 * len(menu_bar):
                break
            time.sleep(0.05)
        assert menu_bar.count(bytes(MENU_BAR)) > 0.5 * len(menu_bar), "no frame was drawn"
        connection.request_close(window)
        stdout, stderr = process.communicate(timeout=120)
    check_no_sanitizer_report(stderr)
    assert process.returncode == 0, stderr
    # Closed while the files were still being read: the curves of the last were never made.
    assert stdout.count("loaded in") < 2 * files, stdout


def test_with_follow_a_growing_recording_is_drawn_longer_and_let_go_at_its_end(tmp_path, display):
    path = tmp_path / "live.tick"
    write_long_recording(path, 10 * BLOCK_CYCLES, sentinel=False)
    with viewer_window(display, ["--follow", tmp_path], tmp_path) as (process, connection, window):
        shown = settled_grab(connection, window)
        # 20 s more, cut inside a reference command, then the rest and the sentinel.
        more = long_recording_blocks(10, 10)
        with open(path, "ab") as out:
            out.write(more[:BLOCK_CYCLES * 8 + 6])
        longer = settled_grab(connection, window, changed_from=shown)
        with open(path, "ab") as out:
            out.write(more[BLOCK_CYCLES * 8 + 6 :] + struct.pack("<I", 0x80000010))
        settled_grab(connection, window, changed_from=longer)
        connection.request_close(window)
        stdout, stderr = process.communicate(timeout=60)
    check_no_sanitizer_report(stderr)
    assert process.returncode == 0, stderr
    assert f"{path}: no longer followed: its stream ended" in stdout, stdout
