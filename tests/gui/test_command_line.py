"""quorl_gui's command line: help, version, parse errors, the path list and --latest.

Errors end the program before any window opens, so those cases run without a display: a
program that went on would fail to open one and report a GLFW error instead.
"""

import os
import re

import pytest

from conftest import run_gui

HELP_TEXTS = [
    "files (.tick), folders, or glob patterns — defaults to current directory",
    "open the most recently modified subdirectory in the given folder (default: current "
    "directory)",
    "shows help message and exits",
    "prints version information and exits",
    "--screenshot",
    "--follow",
    "--frame-times",
]


@pytest.fixture
def tree(tmp_path):
    """Files, folders and links for the path-list cases; the tests run inside it."""
    (tmp_path / "rec1.tick").write_bytes(b"")
    (tmp_path / "rec2.tick").write_bytes(b"")
    (tmp_path / "notes.txt").write_text("not a folder")
    (tmp_path / "onlyfiles").mkdir()
    (tmp_path / "onlyfiles" / "a.tick").write_bytes(b"")
    (tmp_path / "onlyfiles" / "b.txt").write_text("")
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "loop").symlink_to("loop")
    # Links that lead to no folder are not subdirectories, and must not stop the search.
    (tmp_path / "links").mkdir()
    (tmp_path / "links" / "file.tick").write_bytes(b"")
    (tmp_path / "links" / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "links" / "loop").symlink_to("loop")
    (tmp_path / "links" / "to_file").symlink_to(tmp_path / "notes.txt")
    return tmp_path


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_lists_every_option_and_exits_0(tmp_path, flag):
    result = run_gui([flag], tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith("Usage: quorl_gui ")
    for text in HELP_TEXTS:
        assert text in result.stdout
    assert result.stderr == ""


@pytest.mark.parametrize("flag", ["-v", "--version"])
def test_version_prints_the_release_and_exits_0(tmp_path, flag):
    # That it is the project's version, the same as quorl's, is checked with the install.
    result = run_gui([flag], tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    assert re.fullmatch(r"\d+\.\d+\.\d+\n", result.stdout), result.stdout


@pytest.mark.parametrize(
    "args, mentions",
    [
        (["--bogus"], "--bogus"),
        (["rec1.tick", "--no-such-option"], "--no-such-option"),
        (["--screenshot"], "--screenshot"),
    ],
    ids=["unknown option", "unknown option after an input", "option without its value"],
)
def test_parse_error_prints_the_error_then_the_help_and_exits_1(tree, args, mentions):
    help_text = run_gui(["--help"], tree).stdout
    result = run_gui(args, tree)
    assert result.returncode == 1
    assert result.stdout == ""
    error, _, rest = result.stderr.partition("\n")
    assert mentions in error
    assert rest == help_text + "\n"


# (id, arguments, folder to run in relative to the tree, exact standard error with {tree}
# standing for the tree's path)
ERROR_CASES = [
    ("missing path", ["nothere"], ".", "Error: 'nothere' does not exist\n"),
    ("only the first of several missing paths", ["rec1.tick", "gone1", "gone2", "rec2.tick"], ".",
     "Error: 'gone1' does not exist\n"),
    ("glob matching nothing stays literal", ["nomatch*.tick"], ".",
     "Error: 'nomatch*.tick' does not exist\n"),
    ("glob is expanded before the check", ["rec*.tick", "gone"], ".",
     "Error: 'gone' does not exist\n"),
    ("tilde is expanded", ["~/rec1.tick", "gone"], ".", "Error: 'gone' does not exist\n"),
    ("tilde stays in a pattern matching nothing", ["~/gone"], ".",
     "Error: '~/gone' does not exist\n"),
    ("dangling link does not exist", ["rec1.tick", "dangling"], ".",
     "Error: 'dangling' does not exist\n"),
    ("loop of links cannot be read", ["loop"], ".",
     "Error: cannot read 'loop': Too many levels of symbolic links\n"),
    ("name too long cannot be read", ["x" * 300], ".",
     f"Error: cannot read '{'x' * 300}': File name too long\n"),
    ("--latest on a file", ["--latest", "notes.txt"], ".",
     "Error: '--latest' argument 'notes.txt' is not a directory\n"),
    ("--latest on a missing path", ["--latest", "gone"], ".",
     "Error: '--latest' argument 'gone' is not a directory\n"),
    ("--latest on a dangling link", ["--latest", "dangling"], ".",
     "Error: '--latest' argument 'dangling' is not a directory\n"),
    ("--latest on a loop of links", ["--latest", "loop"], ".",
     "Error: cannot read 'loop': Too many levels of symbolic links\n"),
    ("--latest on a folder of files", ["--latest", "onlyfiles"], ".",
     "Error: no subdirectories found in 'onlyfiles'\n"),
    ("--latest without value is the current folder", ["--latest"], "onlyfiles",
     "Error: no subdirectories found in '.'\n"),
    ("--latest ignores the inputs", ["--latest", "onlyfiles", "gone"], ".",
     "Error: no subdirectories found in 'onlyfiles'\n"),
    ("--latest after inputs takes no value", ["gone", "--latest"], "onlyfiles",
     "Error: no subdirectories found in '.'\n"),
    ("--latest skips links to no folder", ["--latest", "links"], ".",
     "Error: no subdirectories found in 'links'\n"),
]


@pytest.mark.parametrize("args, where, stderr", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_path_list_errors_exit_1_before_any_window(tree, args, where, stderr):
    # HOME is the tree: "~/rec1.tick" exists only when the tilde is expanded.
    result = run_gui(args, tree / where, home=tree)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", stderr.format(tree=tree))


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not hold for root")
@pytest.mark.parametrize("args, shown", [(["locked/x.tick"], "locked/x.tick"),
                                         (["--latest", "locked"], "locked")],
                         ids=["path below a folder without search permission",
                              "--latest on a folder without read permission"])
def test_unreadable_paths_exit_1(tmp_path, args, shown):
    (tmp_path / "locked").mkdir()
    (tmp_path / "locked" / "x.tick").write_bytes(b"")
    (tmp_path / "locked").chmod(0)
    try:
        result = run_gui(args, tmp_path)
    finally:
        (tmp_path / "locked").chmod(0o755)
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"Error: cannot read '{shown}': Permission denied\n")


def test_without_a_display_glfw_reports_its_error_and_exit_is_1(tree):
    result = run_gui(["rec1.tick"], tree)
    assert result.returncode == 1
    assert result.stderr.startswith("GLFW Error ")
    assert result.stderr.endswith("\n")


def make_folders(parent, folders):
    """Creates subfolders with given modification times; "->" names a link to a folder
    outside `parent`, a ".txt" name a file."""
    parent.mkdir()
    for name, mtime in folders:
        if "->" in name:
            name, target = name.split("->")
            outside = parent.parent / target
            outside.mkdir()
            (parent / name).symlink_to(outside)
            path = outside
        elif name.endswith(".txt"):
            path = parent / name
            path.write_text("")
        else:
            path = parent / name
            path.mkdir()
        os.utime(path, (mtime, mtime))


# (id, entries with their times, inputs after the folder, the entry --latest must choose)
LATEST_CASES = [
    ("greatest time wins", [("a", 1000), ("b", 3000), ("c", 2000)], [], "b"),
    ("hidden names count", [("a", 1000), (".hidden", 3000)], [], ".hidden"),
    ("files do not count", [("a", 1000), ("z.txt", 9000)], [], "a"),
    ("links are followed", [("a", 1000), ("link->target", 3000)], [], "link"),
    ("inputs are ignored", [("a", 1000), ("b", 500)], ["gone", "*.none"], "a"),
]


@pytest.mark.parametrize("entries, inputs, chosen", [c[1:] for c in LATEST_CASES],
                         ids=[c[0] for c in LATEST_CASES])
def test_latest_opens_the_newest_subdirectory(tmp_path, display, entries, inputs, chosen):
    make_folders(tmp_path / "parent", entries)
    result = run_gui(["--latest", "parent", *inputs, "--screenshot", "shot.png"], tmp_path,
                     display=display)
    assert result.returncode == 0, result.stderr
    assert f"--latest: loading 'parent/{chosen}'\n" in result.stdout
    assert (tmp_path / "shot.png").exists()


def test_latest_on_equal_times_keeps_the_first_listed(tmp_path, display):
    make_folders(tmp_path / "parent", [(name, 5000) for name in ["one", "two", "three"]])
    first = next(entry.name for entry in os.scandir(tmp_path / "parent"))
    result = run_gui(["--latest", "parent", "--screenshot", "shot.png"], tmp_path,
                     display=display)
    assert result.returncode == 0, result.stderr
    assert f"--latest: loading 'parent/{first}'\n" in result.stdout


def test_latest_without_value_looks_in_the_current_folder(tmp_path, display):
    make_folders(tmp_path / "parent", [("old", 1000), ("new", 2000)])
    result = run_gui(["--latest", "--screenshot", "../shot.png"], tmp_path / "parent",
                     display=display)
    assert result.returncode == 0, result.stderr
    assert "--latest: loading './new'\n" in result.stdout


@pytest.mark.parametrize("config", ["xdg", "home"])
def test_the_window_layout_is_kept_in_the_configuration_folder_not_the_current_one(
        tmp_path, display, config, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    home = tmp_path / "home"
    if config == "xdg":
        monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
        kept = tmp_path / "xdg" / "quorl" / "imgui.ini"
    else:
        monkeypatch.delenv("XDG_CONFIG_HOME", raising=False)
        kept = home / ".config" / "quorl" / "imgui.ini"
    result = run_gui([work, "--screenshot", tmp_path / "shot.png"], work, display=display, home=home)
    assert result.returncode == 0, result.stderr
    assert list(work.iterdir()) == [], "nothing is written where the viewer was started"
    assert kept.exists()
