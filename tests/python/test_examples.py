"""The example scripts as a user runs them: a recorder service, control loops, a summary."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import quorl

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def start_service(folder, socket_path):
    service = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "recorder_service.py"), "--folder", str(folder),
         "--socket", socket_path, "--pre", "2", "--post", "2"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 20
    while not os.path.exists(socket_path):
        assert service.poll() is None, service.stdout.read()
        assert time.monotonic() < deadline, "the recorder service did not start"
        time.sleep(0.02)
    return service


def test_service_records_loops_and_stops_cleanly_on_sigterm(tmp):
    folder, socket_path = tmp / "rec", str(tmp / "r.sock")
    service = start_service(folder, socket_path)
    loops = [
        subprocess.run([sys.executable, str(EXAMPLES / "control_loop.py"), "--task", task,
                        "--period-ms", "2", "--seconds", "1", "--socket", socket_path, *extra],
                       capture_output=True, text=True, timeout=60)
        for task, extra in [("normal", []), ("guarded", ["--threshold-ms", "1000"])]
    ]
    for loop in loops:
        assert loop.returncode == 0, loop.stderr
    service.send_signal(signal.SIGTERM)
    output, _ = service.communicate(timeout=20)
    assert service.returncode == 0, output
    assert "recorder stopped" in output

    # The normal loop's file is complete; the guarded loop never overran a second: no capture.
    names = os.listdir(folder)
    assert len(names) == 1 and names[0].endswith("_control_loop_normal.tick"), names
    parser = quorl.Parser(str(folder / names[0]))
    assert len(parser.samples()) == 1000

    summary = subprocess.run([sys.executable, str(EXAMPLES / "summarize.py"), str(folder / names[0])],
                             capture_output=True, text=True, timeout=60)
    assert summary.returncode == 0
    assert "500 cycles" in summary.stdout and "jitter min" in summary.stdout


def test_control_loop_without_recorder_says_so(tmp):
    loop = subprocess.run([sys.executable, str(EXAMPLES / "control_loop.py"), "--seconds", "0.1",
                           "--socket", str(tmp / "nobody.sock")], capture_output=True, text=True, timeout=60)
    assert loop.returncode == 1
    assert "Cannot connect to the recorder" in loop.stderr
