#!/usr/bin/env python3
"""Runs the code blocks of the documentation that are marked as runnable, against a build.

A fenced block is marked by an HTML comment on the line right before its fence, which GitHub
does not show:

    <!-- runnable -->                      run it
    <!-- runnable: recorder -->            with `quorl record --folder recordings` running
    <!-- runnable: recorder --tcp 5555 --> the same with extra options for the recorder
    <!-- runnable: service -->             a program that runs until stopped: it must still run
                                           after a moment, then stop cleanly on SIGINT
    <!-- runnable: save task.cpp -->       not run: kept as a file for the later blocks
    <!-- runnable: makes run.tick -->      after it ran, the file is kept for the later blocks
    <!-- runnable: needs pandas -->        skipped (and said so) when the module is missing
    <!-- not run: REASON -->               a block a user would run that cannot run here

Options combine with ";". Every block in sh, python, cpp or cmake must carry one of these
markers, so that a new snippet cannot slip past unchecked; output and other text go in
blocks marked ```text, which need none.

Each block runs in a fresh folder that stands for the checkout of the repository: it holds
links to the checkout's `examples` and `docs` and `build/release` pointing at the build, plus
the files kept by earlier blocks of the same document. HOME is that folder. Python blocks run
with the built module importable, shell blocks with bash -e and the build's programs on PATH,
C++ blocks are compiled with the build tree's include folder and core library, then run.

Where the system allows it, all of this runs in private mount and network namespaces with an
empty /tmp, so that a recorder a block starts on the default socket or a TCP port meets no
other one on the machine.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

MARKER = re.compile(r"^\s*<!--\s*(runnable|not run)\s*(?::\s*(.*?))?\s*-->\s*$")
# Fences may be indented, inside a list item.
FENCE = re.compile(r"^(\s*)(```+)\s*([\w+-]*)\s*$")
CHECKED_LANGUAGES = {"sh", "bash", "shell", "python", "cpp", "c++", "cmake"}
DEFAULT_SOCKET = "/tmp/quorl_recorder"
BLOCK_TIMEOUT = 300
# What the blocks use of the checkout besides the build; read only.
CHECKOUT_ENTRIES = ("examples", "docs")


@dataclass
class Block:
    document: Path
    line: int  # of the opening fence, 1-based
    language: str
    text: str
    options: dict = field(default_factory=dict)

    @property
    def where(self):
        return f"{self.document}:{self.line}"


class SnippetError(Exception):
    pass


def parse_options(block_where, text):
    """The marker's options: name -> argument text (empty when it has none)."""
    options = {}
    for part in filter(None, (p.strip() for p in (text or "").split(";"))):
        name, _, argument = part.partition(" ")
        if name not in ("recorder", "service", "save", "makes", "needs"):
            raise SnippetError(f"{block_where}: unknown option '{name}' in the runnable marker")
        if name in ("save", "makes", "needs") and not argument.strip():
            raise SnippetError(f"{block_where}: '{name}' needs an argument")
        options[name] = argument.strip()
    return options


def read_blocks(document, shown_as):
    """Every runnable block of a Markdown file; raises for an unmarked block in a checked language."""
    lines = document.read_text().splitlines()
    blocks = []
    at = 0
    while at < len(lines):
        fence = FENCE.match(lines[at])
        if not fence:
            at += 1
            continue
        indent, ticks, language = fence.group(1), fence.group(2), fence.group(3).lower()
        end = at + 1
        while end < len(lines) and lines[end].strip() != ticks:
            end += 1
        if end == len(lines):
            raise SnippetError(f"{shown_as}:{at + 1}: the block is never closed")
        marker = MARKER.match(lines[at - 1]) if at > 0 else None
        where = f"{shown_as}:{at + 1}"
        if marker is None and language in CHECKED_LANGUAGES:
            raise SnippetError(f"{where}: a {language} block needs <!-- runnable --> or "
                               "<!-- not run: REASON --> on the line before it")
        if marker and marker.group(1) == "runnable":
            if language not in CHECKED_LANGUAGES:
                raise SnippetError(f"{where}: cannot run a block of language '{language}'")
            text = "\n".join(line[len(indent):] if line.startswith(indent) else line
                             for line in lines[at + 1:end])
            blocks.append(Block(Path(shown_as), at + 1, language, text + "\n",
                                parse_options(where, marker.group(2))))
        at = end + 1
    return blocks


class Runner:
    def __init__(self, args):
        self.args = args
        self.source = Path(args.source).resolve()
        self.build = Path(args.build).resolve()
        self.work = Path(args.work).resolve()
        self.skipped = []

    def environment(self, folder):
        env = dict(os.environ)
        env["HOME"] = str(folder)
        env["PATH"] = os.pathsep.join([str(Path(self.args.quorl).parent), env.get("PATH", "")])
        env["PYTHONPATH"] = self.args.python_path
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env["CXX"] = self.args.cxx
        env.pop("TMPDIR", None)
        return env

    def make_folder(self, block, kept):
        folder = self.work / f"{block.document.stem}_{block.line}"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name in CHECKOUT_ENTRIES:
            (folder / name).symlink_to(self.source / name)
        (folder / "build").mkdir()
        (folder / "build" / "release").symlink_to(self.build)
        for name, content in kept.items():
            path = folder / name
            # A kept file stays inside the block's folder, never written through a link into
            # the repository or the build.
            if not path.parent.resolve().is_relative_to(folder.resolve()):
                raise SnippetError(f"cannot keep {name}: it lies outside the block's folder")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        return folder

    def command(self, block, folder):
        if block.language == "python":
            (folder / "snippet.py").write_text(block.text)
            return [self.args.python, "snippet.py"]
        if block.language in ("sh", "bash", "shell"):
            (folder / "snippet.sh").write_text(block.text)
            return ["bash", "-eo", "pipefail", "snippet.sh"]
        if block.language in ("cpp", "c++"):
            (folder / "snippet.cpp").write_text(block.text)
            compile_line = [self.args.cxx, "-std=c++20", "-I", str(self.build / "include"),
                            "snippet.cpp", self.args.core_library, "-pthread", "-o", "snippet"]
            self.run_checked(block, compile_line, folder, "does not compile")
            return ["./snippet"]
        raise SnippetError(f"{block.where}: a {block.language} block can only be kept (save NAME)")

    def run_checked(self, block, command, folder, what):
        # A session of its own, so that a timeout also ends what the block started in the
        # background, which would otherwise hold the output pipe open.
        process = subprocess.Popen(command, cwd=folder, env=self.environment(folder),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   errors="replace", start_new_session=True)
        try:
            output = process.communicate(timeout=BLOCK_TIMEOUT)[0]
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output = process.communicate()[0]
            raise SnippetError(f"{block.where}: the {block.language} block did not end within "
                               f"{BLOCK_TIMEOUT} s:\n{output}")
        if process.returncode != 0:
            raise SnippetError(f"{block.where}: the {block.language} block {what} "
                               f"(exit {process.returncode}):\n{output}")
        return output

    def start_recorder(self, block, folder):
        extra = block.options["recorder"].split()
        recorder = subprocess.Popen([self.args.quorl, "record", "--folder", "recordings", *extra],
                                    cwd=folder, env=self.environment(folder),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # Ready once it says it listens on every address it was given: the local socket, and
        # TCP too when asked, which comes after the socket file exists.
        recorder.lines = []
        listening = threading.Event()
        wanted = 2 if "--tcp" in extra else 1

        def read():
            for line in recorder.stdout:
                recorder.lines.append(line)
                if sum("] Listening on " in seen for seen in recorder.lines) == wanted:
                    listening.set()

        recorder.reader = threading.Thread(target=read, daemon=True)
        recorder.reader.start()
        if not listening.wait(10):
            recorder.kill()
            recorder.wait()
            recorder.reader.join()
            raise SnippetError(f"{block.where}: the recorder for the block did not start:\n"
                               + "".join(recorder.lines))
        return recorder

    def stop_recorder(self, block, folder, recorder):
        recorder.send_signal(signal.SIGTERM)
        recorder.wait(timeout=30)
        recorder.reader.join()
        output = "".join(recorder.lines)
        if recorder.returncode != 0:
            raise SnippetError(f"{block.where}: the recorder did not stop cleanly "
                               f"(exit {recorder.returncode}):\n{output}")
        if not list((folder / "recordings").glob("*.tick")):
            raise SnippetError(f"{block.where}: the block ran with a recorder, which recorded "
                               f"nothing:\n{output}")

    def run_service(self, block, folder, command):
        service = subprocess.Popen(command, cwd=folder, env=self.environment(folder),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   start_new_session=True)
        time.sleep(1.5)
        if service.poll() is not None:
            raise SnippetError(f"{block.where}: the service ended by itself "
                               f"(exit {service.returncode}):\n{service.communicate()[0]}")
        # Ctrl+C in a terminal reaches the whole foreground group.
        os.killpg(service.pid, signal.SIGINT)
        try:
            output = service.communicate(timeout=30)[0]
        except subprocess.TimeoutExpired:
            os.killpg(service.pid, signal.SIGKILL)
            raise SnippetError(f"{block.where}: the service did not stop on Ctrl+C")
        if service.returncode != 0:
            raise SnippetError(f"{block.where}: the service did not stop cleanly on Ctrl+C "
                               f"(exit {service.returncode}):\n{output}")

    def run(self, block, kept):
        if "save" in block.options:
            kept[block.options["save"]] = block.text.encode()
            return
        if "needs" in block.options:
            missing = subprocess.run([self.args.python, "-c", f"import {block.options['needs']}"],
                                     capture_output=True).returncode != 0
            if missing:
                self.skipped.append(f"{block.where}: skipped, {block.options['needs']} is not "
                                    "installed")
                return
        folder = self.make_folder(block, kept)
        command = self.command(block, folder)
        if "service" in block.options:
            self.run_service(block, folder, command)
        else:
            recorder = self.start_recorder(block, folder) if "recorder" in block.options else None
            try:
                self.run_checked(block, command, folder, "failed")
            except SnippetError:
                if recorder is not None:
                    recorder.kill()
                    recorder.wait()
                raise
            if recorder is not None:
                self.stop_recorder(block, folder, recorder)
        for name in block.options.get("makes", "").split():
            path = folder / name
            if not path.is_file():
                raise SnippetError(f"{block.where}: the block was to make {name}, which is missing")
            kept[name] = path.read_bytes()


def check_saved_files_are_used(blocks):
    for i, block in enumerate(blocks):
        name = block.options.get("save")
        if name and not any(name in later.text for later in blocks[i + 1:]):
            raise SnippetError(f"{block.where}: kept as {name}, which no later block uses")


def isolate(paths):
    """Re-runs this script in private namespaces when the system lets it; False otherwise.
    Not when one of `paths` lies in /tmp, which the private /tmp would hide."""
    if os.environ.get("QUORL_SNIPPETS_ISOLATED") or not shutil.which("unshare"):
        return False
    if any(Path(p).resolve().is_relative_to("/tmp") for p in paths):
        return False
    network = ["--net"] if shutil.which("ip") else []
    setup = ("mount -t tmpfs tmpfs /tmp" + (" && ip link set lo up" if network else "")
             + ' && exec "$@"')
    probe = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", *network,
                            "sh", "-c", setup, "sh", "true"], capture_output=True)
    if probe.returncode != 0:
        return False
    env = dict(os.environ, QUORL_SNIPPETS_ISOLATED="1")
    result = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", *network,
                             "sh", "-c", setup, "sh", sys.executable, *sys.argv], env=env)
    sys.exit(result.returncode)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True, help="the repository's root")
    parser.add_argument("--build", required=True, help="the build tree")
    parser.add_argument("--work", required=True, help="where the blocks' folders go")
    parser.add_argument("--quorl", required=True, help="the built quorl program")
    parser.add_argument("--python", required=True, help="the interpreter the module is built for")
    parser.add_argument("--python-path", required=True, help="the folder of the built module")
    parser.add_argument("--cxx", required=True, help="the C++ compiler")
    parser.add_argument("--core-library", required=True, help="the built core library")
    parser.add_argument("documents", nargs="+",
                        help="Markdown files, or folders of them, relative to --source")
    args = parser.parse_args()

    isolate([args.source, args.build, args.work, args.python_path, args.core_library])
    if os.environ.get("QUORL_SNIPPETS_ISOLATED"):
        print("blocks run with a /tmp and a network of their own")
    else:
        print("note: no private namespaces here; the blocks use the machine's /tmp and ports")
        if os.path.exists(DEFAULT_SOCKET):
            print(f"error: {DEFAULT_SOCKET} exists (a recorder runs?); the documentation's "
                  "blocks start their own there")
            return 1

    runner = Runner(args)
    failures = []
    count = 0
    documents = []
    for name in args.documents:
        given = runner.source / name
        documents += ([str(p.relative_to(runner.source)) for p in sorted(given.glob("*.md"))]
                      if given.is_dir() else [name])
    for name in documents:
        try:
            blocks = read_blocks(runner.source / name, name)
            check_saved_files_are_used(blocks)
        except SnippetError as error:
            failures.append(str(error))
            continue
        kept = {}
        for block in blocks:
            count += 1
            try:
                runner.run(block, kept)
                print(f"ok   {block.where} ({block.language})", flush=True)
            except SnippetError as error:
                failures.append(str(error))
                print(f"FAIL {block.where} ({block.language})", flush=True)
    for note in runner.skipped:
        print(note)
    for failure in failures:
        print("\n" + failure, file=sys.stderr)
    print(f"{count} runnable blocks, {len(failures)} failed, {len(runner.skipped)} skipped")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
