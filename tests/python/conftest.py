import os
import socket
import struct
import tempfile
import threading
import time

import pytest

import quorl

# A probe's default start is the time of its init, which comes after this.
AFTER_IMPORT_NS = time.time_ns()

PERIOD = 0x80000001
PRIORITY = 0x80000002
REFERENCE = 0x80000004
THRESHOLD = 0x80000008
SENTINEL = 0x80000010


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


class RawServer:
    """A plain socket server that keeps every byte a probe sends, to check the stream itself."""

    def __init__(self, family, address):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(address)
        self.sock.listen(4)
        self.address = self.sock.getsockname()
        self.data = bytearray()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        connection, _ = self.sock.accept()
        with connection:
            while chunk := connection.recv(65536):
                self.data += chunk
        self._done.set()

    def wait(self, timeout=10):
        """Waits until the probe closed its end."""
        assert self._done.wait(timeout), "the probe did not close its connection"
        return bytes(self.data)

    def close(self):
        self.sock.close()


@pytest.fixture
def unix_server(tmp_path):
    path = str(tmp_path / "recorder.sock")
    server = RawServer(socket.AF_UNIX, path)
    server.path = path
    yield server
    server.close()


@pytest.fixture
def tcp_server():
    server = RawServer(socket.AF_INET, ("127.0.0.1", 0))
    server.port = server.address[1]
    yield server
    server.close()


class Stream:
    """A tick stream split into its header fields and its words."""

    def __init__(self, data):
        self.major, self.minor, _, self.offset = struct.unpack_from("<HHIQ", data, 0)
        (self.start,) = struct.unpack_from("<q", data, 32)
        (n1,) = struct.unpack_from("<H", data, 40)
        self.process = data[42 : 42 + n1].decode()
        (n2,) = struct.unpack_from("<H", data, 42 + n1)
        self.thread = data[44 + n1 : 44 + n1 + n2].decode()
        self.records = []  # (command or "sample", value)
        at = self.offset + 8
        while at + 4 <= len(data):
            (word,) = struct.unpack_from("<I", data, at)
            at += 4
            if word & 0x80000000 == 0:
                self.records.append(("sample", word))
            elif word == SENTINEL:
                self.records.append((SENTINEL, None))
            elif word == PRIORITY:
                self.records.append((word, struct.unpack_from("<i", data, at)[0]))
                at += 4
            else:
                self.records.append((word, struct.unpack_from("<q", data, at)[0]))
                at += 8

    def values(self, kind):
        return [value for command, value in self.records if command == kind]

    def tick_count(self):
        return sum(1 for command, _ in self.records if command in ("sample", REFERENCE))


def run_recorder(recorder, listener, until, timeout=20, accept="accept"):
    """Drives a recorder the way a service script does, until `until()` holds."""
    deadline = time.monotonic() + timeout
    while not until():
        assert time.monotonic() < deadline, "recorder loop timed out"
        getattr(recorder, accept)(listener)
        recorder.process()
        time.sleep(0.001)


def stream_bytes(ticks, start=0, process="proc", thread="task", sentinel=True, threshold=None,
                 period=1_000_000, priority=0):
    """A version-2 tick stream with the given absolute tick times (ns), as a probe writes it;
    a period or priority of None is not declared."""
    p, t = process.encode(), thread.encode()
    header = struct.pack("<HHIQ", 2, 0, 0, 0) + bytes(16) + struct.pack("<q", start)
    header += struct.pack("<H", len(p)) + p + struct.pack("<H", len(t)) + t + struct.pack("<q", 0)
    header += bytes(-len(header) % 8)
    header = header[:8] + struct.pack("<Q", len(header)) + header[16:]
    data = header + struct.pack("<H", 1) + bytes(6)
    if period is not None:
        data += struct.pack("<Iq", PERIOD, period)
    if priority is not None:
        data += struct.pack("<Ii", PRIORITY, priority)
    if threshold is not None:
        data += struct.pack("<Iq", THRESHOLD, threshold)
    reference = None
    for tick in ticks:
        if reference is None or not 0 <= tick - reference <= 0x7FFFFFFF:
            reference = tick
            data += struct.pack("<Iq", REFERENCE, tick)
        else:
            data += struct.pack("<I", tick - reference)
    if sentinel:
        data += struct.pack("<I", SENTINEL)
    return data
