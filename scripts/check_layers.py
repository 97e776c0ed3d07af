#!/usr/bin/env python3
"""Checks the quoted includes of the C++ sources against the table in scripts/layers.

Usage: check_layers.py ROOT [FILE...]

With no FILE, every tracked .cc and .h below ROOT's cmd, internal, store, web and bench
folders. Includes of other roots (fmt/..., system headers) are not ours and pass. Prints
one line per include that its source's row does not allow and exits 1 when there is any.
"""

import os
import re
import subprocess
import sys

OURS = ("cmd/", "internal/", "store/", "web/", "bench/")
TEST = re.compile(r"(_(test|pgtest|ldaptest|e2etest)\.cc|test_fixture\.h)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_table(path):
    rows, tests = {}, {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if line[0] == "test":
                tests[line[1]] = line[2:]
            else:
                rows[line[0]] = [p for p in line[1:] if p != "-"]
    return rows, tests


def row_of(path, rows):
    best = None
    for row in rows:
        if path == row or path.startswith(row + "/") or path.startswith(row + "."):
            if best is None or len(row) > len(best):
                best = row
    return best


def own_prefix(row, root):
    return row + "/" if os.path.isdir(os.path.join(root, row)) else row


def main():
    root = os.path.abspath(sys.argv[1])
    rows, tests = read_table(os.path.join(root, "scripts", "layers"))
    files = sys.argv[2:]
    if not files:
        out = subprocess.run(["git", "-C", root, "ls-files", "--", "*.cc", "*.h"],
                             capture_output=True, text=True, check=True).stdout
        files = [f for f in out.split() if f.startswith(OURS)]
    bad = 0
    for path in files:
        row = row_of(path, rows)
        if row is None:
            print(f"{path}: no row of scripts/layers covers this file")
            bad += 1
            continue
        allowed = [own_prefix(row, root)] + rows[row]
        if TEST.search(path):
            for prefix, extra in tests.items():
                if path.startswith(prefix + "/"):
                    allowed += extra
        with open(os.path.join(root, path), encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m or not m.group(1).startswith(OURS):
                    continue
                inc = m.group(1)
                if not any(inc.startswith(p) for p in allowed):
                    print(f"{path}:{n}: {row} may not include \"{inc}\" (scripts/layers)")
                    bad += 1
    if bad:
        print(f"include layers: {bad} include(s) outside the table", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
