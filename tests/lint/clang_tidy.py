#!/usr/bin/env python3
"""Runs clang-tidy, with the repository's .clang-tidy, over the project's own sources of a
build's compilation database; exits 1 when any file has a finding."""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

FOLDERS = ("core", "analysis", "cli", "viewer", "python", "examples")


def own_sources(build, source):
    with open(os.path.join(build, "compile_commands.json")) as database:
        entries = json.load(database)
    roots = tuple(os.path.join(source, folder) + os.sep for folder in FOLDERS)
    return sorted({entry["file"] for entry in entries if entry["file"].startswith(roots)})


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build folder with compile_commands.json")
    parser.add_argument("--source", required=True, help="the repository's root")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()

    tidy = shutil.which("clang-tidy") or shutil.which("clang-tidy-14")
    if tidy is None:
        print("clang-tidy is not installed (make setup installs it)", file=sys.stderr)
        return 1
    files = own_sources(os.path.abspath(args.build), os.path.abspath(args.source))
    if not files:
        print(f"no source of {', '.join(FOLDERS)} in {args.build}/compile_commands.json",
              file=sys.stderr)
        return 1

    def check(path):
        # The compile commands are GCC's: flags only GCC knows must not fail a -Werror build.
        run = subprocess.run([tidy, "-p", args.build, "--quiet",
                              "--extra-arg=-Wno-unknown-warning-option", path],
                             capture_output=True, text=True)
        return path, run.returncode, run.stdout

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for path, status, output in pool.map(check, files):
            if status != 0:
                failed.append(path)
                print(output, end="")
    print(f"clang-tidy: {len(files) - len(failed)} of {len(files)} files clean")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
