#!/usr/bin/env python3
"""Checks the quoted includes of the C++ sources against the table in scripts/layers, and
the table against the DEPS of the CMake targets.

Usage: check_layers.py ROOT [FILE...]

With no FILE, every tracked .cc and .h below ROOT's cmd, internal, store, web and bench
folders. Includes of other roots (fmt/..., system headers) are not ours and pass. Prints
one line per include that its source's row does not allow and exits 1 when there is any.

The table may allow a row only what its targets' DEPS grant: each prefix on a row must hold
headers only of libraries that one of the row's targets (the zv_library, zv_program and
zv_bench calls, or for a `test` line the zv_test calls, with a source in that row) reaches
through its DEPS, transitively, or through its own PRIVATE_DEPS. Every row the DEPS do not
grant is named, and the run fails.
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


CALL = re.compile(r"\b(zv_library|zv_program|zv_bench|zv_test)\(([^)]*)\)")
KEYWORDS = {"SOURCES", "HEADERS", "DEPS", "PRIVATE_DEPS", "LABEL", "TIMEOUT", "THREADED"}


def tracked(root, *patterns):
    out = subprocess.run(["git", "-C", root, "ls-files", "--", *patterns],
                         capture_output=True, text=True, check=True).stdout
    return [f for f in out.split() if f.startswith(OURS)]


def read_targets(root):
    """The targets of every tracked CMakeLists.txt: name -> (kind, folder, sources and
    headers, deps, private deps), files as paths from ROOT, ours (zv_*) among the deps only."""
    targets = {}
    for cm in tracked(root, "*CMakeLists.txt"):
        folder = os.path.dirname(cm)
        with open(os.path.join(root, cm), encoding="utf-8") as f:
            text = "\n".join(line.split("#", 1)[0] for line in f)
        for kind, body in CALL.findall(text):
            words = body.split()
            if not words:
                continue
            lists = {"SOURCES": [], "HEADERS": [], "DEPS": [], "PRIVATE_DEPS": []}
            key = None
            for w in words[1:]:
                if w in KEYWORDS:
                    key = w if w in lists else None
                elif key and not w.startswith("$"):
                    lists[key].append(w)
            targets[words[0]] = (kind, folder,
                                 [os.path.join(folder, s)
                                  for s in lists["SOURCES"] + lists["HEADERS"]],
                                 [d for d in lists["DEPS"] if d.startswith("zv_")],
                                 [d for d in lists["PRIVATE_DEPS"] if d.startswith("zv_")])
    return targets


def header_owner(header, libraries):
    """The library a header belongs to: the one that lists it or a source of the same stem
    beside it, else the first library of the nearest folder above it."""
    stem = os.path.splitext(header)[0]
    for name, (_, _, sources, _, _) in libraries.items():
        if any(os.path.splitext(s)[0] == stem for s in sources):
            return name
    best = None
    for name, (_, folder, _, _, _) in libraries.items():
        if header.startswith(folder + "/") and (best is None or len(folder) > len(best[1])):
            best = (name, folder)
    return best[0] if best else None


def reach(name, targets):
    """What `name` may include from by its DEPS: itself, its deps and theirs, and its own
    private deps."""
    seen = set()
    todo = [name] + list(targets[name][4]) if name in targets else [name]
    while todo:
        t = todo.pop()
        if t in seen:
            continue
        seen.add(t)
        if t in targets:
            todo.extend(targets[t][3])
    return seen


def check_grants(root, rows, tests):
    """One line per prefix of the table that the row's targets' DEPS do not grant."""
    targets = read_targets(root)
    libraries = {n: t for n, t in targets.items() if t[0] == "zv_library"}
    headers = tracked(root, "*.h")
    owners = {h: header_owner(h, libraries) for h in headers}
    problems = []

    def grant(label, row_targets, prefixes):
        reached = set()
        for t in row_targets:
            reached |= reach(t, targets)
        for prefix in prefixes:
            under = {owners[h] for h in headers if h.startswith(prefix) and owners[h]}
            missing = sorted(under - reached)
            if missing:
                problems.append(f"scripts/layers: {label} may include \"{prefix}\", but the DEPS of "
                                f"{', '.join(sorted(row_targets)) or 'no target'} do not reach "
                                f"{', '.join(missing)}")

    for row, prefixes in rows.items():
        row_targets = {n for n, t in targets.items() if t[0] != "zv_test" and
                       any(row_of(s, rows) == row for s in t[2])}
        grant(row, row_targets, prefixes)
    for prefix, extra in tests.items():
        row_targets = {n for n, t in targets.items() if t[0] == "zv_test" and
                       any(s.startswith(prefix + "/") for s in t[2])}
        grant(f"test {prefix}", row_targets, extra)
    return problems


def main():
    root = os.path.abspath(sys.argv[1])
    rows, tests = read_table(os.path.join(root, "scripts", "layers"))
    files = sys.argv[2:]
    if not files:
        files = tracked(root, "*.cc", "*.h")
    bad = 0
    for problem in check_grants(root, rows, tests):
        print(problem)
        bad += 1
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
        print(f"include layers: {bad} include(s) or row(s) outside the table or the DEPS",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
