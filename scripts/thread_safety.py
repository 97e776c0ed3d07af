#!/usr/bin/env python3
"""Clang's thread-safety analysis over a compile database, without code generation.

Usage: thread_safety.py DB_DIR ROOT JOBS [FILE_REGEX]

Every source of ours in DB_DIR/compile_commands.json (those under ROOT's cmd, internal,
store, web and bench folders; only those FILE_REGEX finds in their path, when given) is
parsed again by clang++ with its include paths and definitions, its other warnings off, and
-fsyntax-only -Wthread-safety -Werror ($CLANGXX, clang++ by default). A ZV_UNITY build's
database names batches (CMake's Unity/unity_N_cxx.cxx): the sources of ours of each batch
are parsed together, with the batch's command, from a file in DB_DIR/thread-safety that
includes them as the batch does. The analysis looks at one function at a time, so it sees
what it sees file by file, while the headers that take most of a parse are read once per
batch instead of once per source (the pass takes about 40% less CPU); g++ has just
compiled the same batches. A database with one entry per source (scripts/source_db.py) is parsed
file by file. Prints each failing parse's diagnostics and exits 1 when any has a
thread-safety finding or is one that clang cannot parse (a file it cannot parse would
otherwise drop out of the analysis unseen).
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

import source_db


def clang_args(entry, clang, source=None):
    """The command of entry, for clang, parsing source (entry's own file by default)."""
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [clang]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        # The build's warnings are g++'s business; this pass is about locks only.
        if a in ("-c", "-MD", "-MMD") or a.startswith("-W") or a.startswith("-o"):
            continue
        if a == entry["file"] or os.path.abspath(os.path.join(entry["directory"], a)) == entry["file"]:
            continue
        out.append(a)
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror", source or entry["file"]]
    return out


def main():
    build, root, jobs = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    only = re.compile(sys.argv[4]) if len(sys.argv) > 4 else None
    clang = os.environ.get("CLANGXX", "clang++")
    ours = re.compile("^" + re.escape(root) + "/(cmd|internal|store|web|bench)/")
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    scratch = os.path.join(os.path.abspath(build), "thread-safety")
    seen = set()
    units = []  # (entry, file to parse, the sources of ours it holds)
    for e in entries:
        batch = source_db.BATCH.search(e["file"])
        if batch:
            with open(e["file"]) as f:
                sources = source_db.INCLUDE.findall(f.read())
        else:
            sources = [e["file"]]
        sources = [s for s in sources if ours.match(s) and s not in seen
                   and (only is None or only.search(s))]
        if not sources:
            continue
        seen.update(sources)
        if not batch:
            units.append((e, e["file"], sources))
            continue
        # The batch's sources that are not ours (generated code) stay out, as they do file
        # by file.
        os.makedirs(scratch, exist_ok=True)
        path = os.path.join(scratch, f"batch_{len(units)}.cc")
        with open(path, "w") as f:
            f.write("".join(f'#include "{s}"\n' for s in sources))
        units.append((e, path, sources))
    if not units and only is None:
        # A database of another checkout would pass here having read nothing.
        print(f"thread-safety analysis: no sources under {root} in {build}", file=sys.stderr)
        return 1

    def run(unit):
        e, path, sources = unit
        p = subprocess.run(clang_args(e, clang, path), cwd=e["directory"], capture_output=True,
                           text=True)
        return sources, p.returncode, p.stdout + p.stderr

    failed = 0
    unparsed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        # The largest batches first, so that none of them is left to run alone at the end.
        units.sort(key=lambda u: -len(u[2]))
        for sources, rc, text in pool.map(run, units):
            if rc == 0:
                continue
            failed += 1
            sys.stdout.write(text)
            if "-Wthread-safety" not in text:
                # C++20 that g++ takes and this clang does not (aggregate deduction, say):
                # write it so that both parse it.
                unparsed += [os.path.relpath(s, root) for s in sources]
    if unparsed:
        print("thread-safety analysis: clang could not parse all of " + ", ".join(unparsed),
              file=sys.stderr)
    if failed:
        print(f"thread-safety analysis: {failed} of {len(units)} parses fail "
              f"({len(seen)} sources)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
