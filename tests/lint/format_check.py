#!/usr/bin/env python3
"""Checks that the C++ lines changed since a revision (by default the last commit's parent)
are formatted as .clang-format says; exits 1 with the differences when they are not, 77 when
there is no such revision to compare with (not a git checkout, or a first commit)."""
import argparse
import shutil
import subprocess
import sys

SKIPPED = 77


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, help="the repository's root")
    parser.add_argument("--base", default="HEAD~1", help="revision to compare with")
    args = parser.parse_args()

    format_diff = shutil.which("clang-format-diff") or shutil.which("clang-format-diff-14")
    if format_diff is None:
        print("clang-format is not installed (make setup installs it)", file=sys.stderr)
        return 1
    known = subprocess.run(["git", "-C", args.source, "rev-parse", "--verify", "--quiet",
                            args.base + "^{commit}"], capture_output=True)
    if known.returncode != 0:
        print(f"nothing to compare with: {args.base} is not a revision here")
        return SKIPPED
    changes = subprocess.run(["git", "-C", args.source, "diff", "-U0", "--no-color", args.base,
                              "--", "*.cpp", "*.h"], capture_output=True, check=True)
    differences = subprocess.run([format_diff, "-p1"], input=changes.stdout, cwd=args.source,
                                 capture_output=True, check=True).stdout.decode()
    if differences:
        print(f"lines changed since {args.base} that clang-format would format otherwise:")
        print(differences, end="")
        return 1
    print(f"every C++ line changed since {args.base} is formatted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
