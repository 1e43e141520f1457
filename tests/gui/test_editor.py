"""The Editor tab driven as a user would: open a recording, rename its curve, save with Ctrl+S,
and find the name in the file's metadata footer."""

import os
import struct
import time

import pytest

from conftest import (
    HEIGHT,
    POINTER_PARKING,
    WIDTH,
    check_no_sanitizer_report,
    press,
    record,
    settled_grab,
    viewer_window,
    xdotool,
)

SENTINEL = b"\x10\x00\x00\x80"


@pytest.fixture
def viewer_on_one_recording(tmp_path, display):
    folder = tmp_path / "recording"
    folder.mkdir()
    record(folder / "pump.tick", 0.5)
    with viewer_window(display, [folder], tmp_path) as (process, connection, window):
        yield folder / "pump.tick", process, connection, window


def pixel(grab, x, y):
    at = (y * WIDTH + x) * 4
    return grab[at : at + 3]


def tab_spans(grab, y):
    """The tabs of the tab bar as (x0, x1): runs of non-dark pixels along the row."""
    spans, start = [], None
    for x in range(WIDTH // 2):
        dark = sum(pixel(grab, x, y)) < 120
        if not dark and start is None:
            start = x
        elif dark and start is not None:
            if x - start > 20:  # the window's border is a line, not a tab
                spans.append((start, x))
            start = None
    return spans


def first_text_field(grab, x0, x1, y0):
    """The middle of the topmost filled box spanning columns [x0, x1) below row y0: a text
    field's frame, where text rows and separators are not uniform or not tall enough. The
    window's background is what the bottom of those columns shows (the panel is empty there).
    None when there is no such box."""
    background = pixel(grab, x0, HEIGHT - 60)
    top = None
    for y in range(y0, HEIGHT):
        row = {pixel(grab, x, y) for x in range(x0, x1, 7)}
        if len(row) == 1 and background not in row:
            top = y if top is None else top
        elif top is not None and y - top >= 8:
            return (x0 + x1) // 2, (top + y) // 2
        else:
            top = None
    return None


def click(display, x, y):
    xdotool(display, "mousemove", "--sync", x, y)
    xdotool(display, "click", 1)
    xdotool(display, "mousemove", "--sync", *POINTER_PARKING)


def footer_entries(path):
    """The metadata footer's entries by key, found through the header's footer offset."""
    data = path.read_bytes()
    process_length = struct.unpack_from("<H", data, 40)[0]
    thread_length = struct.unpack_from("<H", data, 42 + process_length)[0]
    footer = struct.unpack_from("<q", data, 44 + process_length + thread_length)[0]
    assert footer > 0, "no footer"
    assert data[footer - 4 : footer] == SENTINEL, "the footer does not follow the sentinel"
    (count,) = struct.unpack_from("<I", data, footer)
    entries, at = {}, footer + 4
    for _ in range(count):
        key, size = struct.unpack_from("<HI", data, at)
        entries[key] = data[at + 6 : at + 6 + size]
        at += 6 + size
    assert at == len(data), "bytes behind the footer"
    return entries


def test_a_name_typed_in_the_editor_is_saved_with_ctrl_s(display, viewer_on_one_recording):
    path, process, connection, window = viewer_on_one_recording
    plots = settled_grab(connection, window)

    tabs = tab_spans(plots, 41)
    assert len(tabs) == 4, tabs  # Times Diff, Times Up, Histogram, Editor
    click(display, sum(tabs[3]) // 2, 41)
    editor = settled_grab(connection, window, changed_from=plots)

    # Alt+Down selects the only curve. On a loaded machine the key may reach a frame without
    # its modifier; pressing again is harmless, since the selection stays on the last curve.
    field, selected = None, editor
    for _ in range(3):
        press(display, window, "Down", modifier="Alt_L")
        time.sleep(0.3)
        selected = settled_grab(connection, window)
        # The detail panel takes the right part of the tab; its first filled box is the name.
        field = first_text_field(selected, WIDTH // 2, WIDTH // 2 + 300, 100)
        if field:
            break
    assert field, "Alt+Down did not select the curve"
    click(display, *field)
    xdotool(display, "type", "--delay", 60, "Pump")
    typed = settled_grab(connection, window, changed_from=selected)

    press(display, window, "s", modifier="Control_L")
    settled_grab(connection, window, changed_from=typed)
    connection.request_close(window)
    stdout, stderr = process.communicate(timeout=60)
    check_no_sanitizer_report(stderr)
    assert process.returncode == 0, stderr

    entries = footer_entries(path)
    assert entries[1] == b"Pump"
    assert entries[2] == b"\x01"  # visible by default
    assert entries[3] == struct.pack("<i", 0)


def test_a_recording_that_grows_after_loading_is_not_cut_by_a_save(tmp_path, display):
    """A file loaded while its writer was away (no sentinel yet) grows before the user saves.
    Whatever dialog the save brings up, answering it with its first button must not cut off
    what the file grew by."""
    folder = tmp_path / "recording"
    folder.mkdir()
    whole = folder / "whole.tick"
    record(whole, 1.0)
    data = whole.read_bytes()
    whole.unlink()
    assert data.endswith(SENTINEL)
    path = folder / "growing.tick"
    head = len(data) // 2 + 1  # not on a word boundary
    path.write_bytes(data[:head])
    an_hour_ago = time.time() - 3600
    os.utime(path, (an_hour_ago, an_hour_ago))

    with viewer_window(display, [folder], tmp_path) as (process, connection, window):
        plots = settled_grab(connection, window)
        with path.open("ab") as out:
            out.write(data[head:-4])  # every word, the writer has not ended the stream yet
        grown = path.read_bytes()

        tabs = tab_spans(plots, 41)
        assert len(tabs) == 4, tabs
        click(display, sum(tabs[3]) // 2, 41)
        editor = settled_grab(connection, window, changed_from=plots)
        press(display, window, "s", modifier="Control_L")
        dialog = settled_grab(connection, window, changed_from=editor)
        # Tab takes the keyboard's focus to the dialog's first button; Space presses it.
        press(display, window, "Tab")
        press(display, window, "space")
        settled_grab(connection, window, changed_from=dialog)
        connection.request_close(window)
        stdout, stderr = process.communicate(timeout=60)
        check_no_sanitizer_report(stderr)
        assert process.returncode == 0, stderr

    assert path.read_bytes() == grown, "the save changed a file that grew after loading"
