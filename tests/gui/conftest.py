"""Runs the real quorl_gui: on no display for the start-up errors, on an Xvfb server of the
tests' own for everything that opens the window.

CTest gives the programs' paths in QUORL_GUI, QUORL_INSTRUMENTED_LOOP and QUORL_PNG_PIXELS;
in sanitized builds QUORL_GUI_PRELOAD (libraries to preload into quorl_gui only) or
QUORL_GUI_ASAN_OPTIONS (extra AddressSanitizer options for it); tests/gui/CMakeLists.txt says
why.
"""

import contextlib
import ctypes
import ctypes.util
import os
import re
import select
import shutil
import subprocess
import time

import pytest

GUI = os.environ.get("QUORL_GUI", "")
INSTRUMENTED_LOOP = os.environ.get("QUORL_INSTRUMENTED_LOOP", "")
PNG_PIXELS = os.environ.get("QUORL_PNG_PIXELS", "")
GUI_PRELOAD = os.environ.get("QUORL_GUI_PRELOAD", "")
GUI_ASAN_OPTIONS = os.environ.get("QUORL_GUI_ASAN_OPTIONS", "")

WIDTH, HEIGHT = 1280, 800
# Somewhere on the Xvfb screen but off the window (which opens at the top left corner), so
# that no hover tooltip or highlight lands in a picture.
POINTER_PARKING = (1500, 950)

SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer"
)


def pytest_configure(config):
    missing = [
        name
        for name, path in [
            ("QUORL_GUI", GUI),
            ("QUORL_INSTRUMENTED_LOOP", INSTRUMENTED_LOOP),
            ("QUORL_PNG_PIXELS", PNG_PIXELS),
        ]
        if not os.access(path, os.X_OK)
    ]
    if missing:
        raise pytest.UsageError(
            f"{', '.join(missing)} must name the built programs; run these tests through ctest"
        )


def environment(display=None, home=None):
    """The test's environment without any display unless one is given."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
        env.pop(name, None)
    if display:
        env["DISPLAY"] = display
    if home:
        env["HOME"] = str(home)
    return env


def gui_environment(display=None, home=None):
    """environment() plus what a sanitized quorl_gui needs, for quorl_gui only."""
    env = environment(display, home)
    if GUI_PRELOAD:
        env["LD_PRELOAD"] = GUI_PRELOAD
    if GUI_ASAN_OPTIONS:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), GUI_ASAN_OPTIONS]))
    return env


def check_no_sanitizer_report(stderr):
    assert not SANITIZER_REPORT.search(stderr), stderr


def run_gui(args, cwd, display=None, home=None, timeout=120):
    """Runs quorl_gui to its end; a sanitized build's reports fail the test."""
    result = subprocess.run(
        [GUI, *map(str, args)],
        cwd=cwd,
        env=gui_environment(display, home),
        capture_output=True,
        encoding="utf-8",
        errors="replace",
        timeout=timeout,
    )
    check_no_sanitizer_report(result.stderr)
    return result


def xdotool(display, *args):
    return subprocess.run(
        ["xdotool", *map(str, args)],
        env=environment(display),
        capture_output=True,
        encoding="utf-8",
        check=True,
        timeout=60,
    ).stdout


@contextlib.contextmanager
def xvfb_server(width=1600, height=1000, resources=None):
    """An Xvfb server on a display number it picks itself; `resources` (X resource lines,
    such as "Xft.dpi: 144") are set on its root window before anything connects."""
    xvfb = shutil.which("Xvfb")
    if xvfb is None:
        pytest.fail("Xvfb not found; scripts/bootstrap.sh installs it (Debian package xvfb)")
    if shutil.which("xdotool") is None:
        pytest.fail("xdotool not found; scripts/bootstrap.sh installs it (Debian package xdotool)")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        # -noreset: by default the server resets, pointer and root properties included,
        # whenever its last client leaves, which is after every test.
        [xvfb, "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24", "-nolisten",
         "tcp", "-noreset"],
        pass_fds=(write_end,),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 30
    while not number.endswith(b"\n"):
        ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
        chunk = os.read(read_end, 16) if ready else b""
        if not chunk:
            server.kill()
            pytest.fail("Xvfb did not start")
        number += chunk
    os.close(read_end)
    name = f":{int(number)}"
    try:
        if resources:
            connection = XConnection(name)
            connection.set_resources(resources)
            connection.close()
        xdotool(name, "mousemove", *POINTER_PARKING)
        yield name
    finally:
        server.terminate()
        server.wait(timeout=30)


@pytest.fixture(scope="session")
def display():
    """An Xvfb server of 1600 x 1000 at content scale 1, for the whole session."""
    with xvfb_server() as name:
        yield name


def record(path, seconds, period_ms=1):
    """A tick file written by the native probe around a real periodic loop (1 ms by default)."""
    subprocess.run(
        [INSTRUMENTED_LOOP, str(path), str(seconds), str(period_ms)],
        check=True,
        capture_output=True,
        timeout=120,
    )


@pytest.fixture(scope="session")
def recordings(tmp_path_factory):
    """A folder with two recordings. One after the other: each name holds the start second,
    and two curves of the same name would share one legend entry."""
    folder = tmp_path_factory.mktemp("recordings")
    record(folder / "first.tick", 1.2)
    record(folder / "second.tick", 1.2)
    return folder


class Picture:
    """RGB pixels, rows from top to bottom."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return tuple(self.rgb[at : at + 3])

    def pixels(self, box=None):
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        for y in range(y0, y1):
            row = self.rgb[(y * self.width + x0) * 3 : (y * self.width + x1) * 3]
            for i in range(0, len(row), 3):
                yield row[i : i + 3]

    def differing_pixels(self, other, box=None):
        return sum(a != b for a, b in zip(self.pixels(box), other.pixels(box)))


def read_png(path):
    ppm = subprocess.run([PNG_PIXELS, str(path)], check=True, capture_output=True).stdout
    magic, size, maximum, rgb = ppm.split(b"\n", 3)
    assert magic == b"P6" and maximum == b"255"
    width, height = map(int, size.split())
    assert len(rgb) == width * height * 3
    return Picture(width, height, rgb)


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as reading the pixels needs.
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.c_void_p),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("l", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class XConnection:
    """Reads a window's pixels and asks it to close, as a window manager would, through
    libX11 (no image tools needed)."""

    ZPIXMAP = 2
    CLIENT_MESSAGE = 33

    def __init__(self, display):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XGetImage.restype = ctypes.POINTER(XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(XEvent)]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                        ctypes.c_char_p, ctypes.c_int]
        self.x11 = x11
        self.connection = x11.XOpenDisplay(display.encode())
        assert self.connection, f"cannot open display {display}"

    def close(self):
        self.x11.XCloseDisplay(self.connection)

    XA_RESOURCE_MANAGER = 23
    XA_STRING = 31
    PROP_MODE_REPLACE = 0

    def set_resources(self, lines):
        """The X resources that programs read at start-up (as xrdb would set them)."""
        data = "".join(line + "\n" for line in lines).encode()
        self.x11.XChangeProperty(self.connection, self.x11.XDefaultRootWindow(self.connection),
                                 self.XA_RESOURCE_MANAGER, self.XA_STRING, 8,
                                 self.PROP_MODE_REPLACE, data, len(data))
        self.x11.XSync(self.connection, 0)

    def grab(self, window, width=WIDTH, height=HEIGHT):
        """The window's pixels as raw 32-bit words, row after row."""
        image = self.x11.XGetImage(self.connection, window, 0, 0, width, height,
                                   ctypes.c_ulong(-1).value, self.ZPIXMAP)
        assert image, "XGetImage failed"
        try:
            assert image.contents.bits_per_pixel == 32
            rows = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * height)
            stride = image.contents.bytes_per_line
            return b"".join(rows[y * stride : y * stride + width * 4] for y in range(height))
        finally:
            self.x11.XDestroyImage(image)

    def request_close(self, window):
        """WM_DELETE_WINDOW, what a window manager's close button sends."""
        event = XEvent()
        event.xclient.type = self.CLIENT_MESSAGE
        event.xclient.window = window
        event.xclient.message_type = self.x11.XInternAtom(self.connection, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = self.x11.XInternAtom(self.connection, b"WM_DELETE_WINDOW", 0)
        assert self.x11.XSendEvent(self.connection, window, 0, 0, ctypes.byref(event))
        self.x11.XSync(self.connection, 0)


def differing_words(a, b, columns=None):
    """How many pixels differ between two grabs, optionally only in columns [x0, x1)."""
    count = 0
    x0, x1 = columns or (0, WIDTH)
    for y in range(HEIGHT):
        row = y * WIDTH * 4
        first, second = a[row + x0 * 4 : row + x1 * 4], b[row + x0 * 4 : row + x1 * 4]
        if first != second:
            count += sum(first[i : i + 4] != second[i : i + 4] for i in range(0, len(first), 4))
    return count


def settled_grab(connection, window, changed_from=None, timeout=30):
    """The window's picture once it has been drawn and stopped changing: the loop draws a few
    frames after the last event and then only until the view settles, so three equal grabs
    150 ms apart mean it is idle. With
    `changed_from`, the picture must first differ from that one (input not yet handled)."""
    deadline = time.monotonic() + timeout
    previous, equal = None, 0
    while time.monotonic() < deadline:
        picture = connection.grab(window)
        drawn = len(set(picture[i : i + 4] for i in range(0, len(picture), 4 * 997))) > 8
        if picture == changed_from:
            drawn = False
        else:
            changed_from = None
        equal = equal + 1 if drawn and picture == previous else 0
        if equal >= 2:
            return picture
        previous = picture
        time.sleep(0.15)
    pytest.fail("the window did not settle")


def press(display, window, key, modifier=None):
    """Presses `key` for 100 ms, as a hand does, with `modifier` held around it. xdotool's
    own chords let go within a few milliseconds, so that the modifier's release and the key's
    press can reach the same frame, which then sees the key without the modifier."""
    xdotool(display, "windowfocus", "--sync", window)
    if modifier:
        xdotool(display, "keydown", modifier)
    xdotool(display, "key", "--delay", 200, key)
    if modifier:
        xdotool(display, "keyup", modifier)


@contextlib.contextmanager
def viewer_window(display, args, cwd):
    """quorl_gui running on `args` with its window: the process, an X connection and the
    window's id. The process is killed if the test leaves it running."""
    process = subprocess.Popen([GUI, *map(str, args)], cwd=cwd, env=gui_environment(display),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               encoding="utf-8", errors="replace")
    connection = XConnection(display)
    try:
        found = xdotool(display, "search", "--sync", "--onlyvisible", "--name", "^Quorl$")
        yield process, connection, int(found.split()[0])
    finally:
        connection.close()
        if process.poll() is None:
            process.kill()
        process.communicate()
