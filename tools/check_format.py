#!/usr/bin/python3
"""Checks that every C++ source of the tree is laid out as .clang-format says.

Run from anywhere; exits 1 and names each file that clang-format would change (run
`clang-format -i <file>` on it). Files under node_modules and build directories are not ours.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOPS = ("platform", "pkg", "services", "deltorn", "test", "tools", "bench")
SOURCE_EXT = (".cc", ".h")
SKIP_DIRS = {"node_modules", "build", ".git"}
BATCH = 40


def sources():
    for top in TOPS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
            for name in sorted(filenames):
                if name.endswith(SOURCE_EXT):
                    yield os.path.join(dirpath, name)


def unformatted(files):
    # --dry-run names every file it would change on stderr, one "warning" line per change.
    run = subprocess.run([CLANG_FORMAT, "--dry-run", "--style=file", *files], cwd=ROOT, capture_output=True,
                         text=True)
    if run.returncode != 0 and "warning" not in run.stderr:
        raise RuntimeError(run.stderr.strip() or f"clang-format failed with status {run.returncode}")
    bad = set()
    for line in run.stderr.splitlines():
        path, sep, rest = line.partition(":")
        if sep and "warning:" in rest and path in files:
            bad.add(path)
    return bad


CLANG_FORMAT = shutil.which("clang-format")


def main():
    if CLANG_FORMAT is None:
        print("clang-format is not installed (scripts/install-deps installs it)", file=sys.stderr)
        return 1
    files = list(sources())
    batches = [files[i:i + BATCH] for i in range(0, len(files), BATCH)]
    bad = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for found in pool.map(unformatted, batches):
            bad |= found
    for path in sorted(bad):
        print(f"{os.path.relpath(path, ROOT)}: not laid out as .clang-format says (clang-format -i fixes it)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
