#!/usr/bin/env python3
"""Clang's thread-safety analysis over a compile database, without code generation.

Usage: thread_safety.py DB_DIR ROOT JOBS [FILE_REGEX]

Every source of ours in DB_DIR/compile_commands.json (one entry per source, as
scripts/source_db.py writes it; those under ROOT's cmd, internal, store, web and bench
folders; only those FILE_REGEX finds in their path, when given) is parsed again by clang++
with its include paths and definitions, its other warnings off, and -fsyntax-only
-Wthread-safety -Werror ($CLANGXX, clang++ by default). Prints each failing file's diagnostics and exits 1 when any file has a
thread-safety finding or that clang cannot parse (a file it cannot parse would otherwise drop
out of the analysis unseen).
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

import source_db


def clang_args(entry, clang):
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
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror", entry["file"]]
    return out


def main():
    build, root, jobs = sys.argv[1], os.path.abspath(sys.argv[2]), int(sys.argv[3])
    only = re.compile(sys.argv[4]) if len(sys.argv) > 4 else None
    clang = os.environ.get("CLANGXX", "clang++")
    ours = re.compile("^" + re.escape(root) + "/(cmd|internal|store|web|bench)/")
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    batches = [e["file"] for e in entries if source_db.BATCH.search(e["file"])]
    if batches:
        # The batches' sources would drop out of the analysis unseen.
        print(f"thread-safety analysis: {build} names batches ({batches[0]}); "
              "give it the folder scripts/source_db.py writes", file=sys.stderr)
        return 1
    entries = [e for e in entries
               if ours.match(e["file"]) and (only is None or only.search(e["file"]))]
    seen = set()
    unique = []
    for e in entries:
        if e["file"] not in seen:
            seen.add(e["file"])
            unique.append(e)
    if not unique and only is None:
        # A database of another checkout would pass here having read nothing.
        print(f"thread-safety analysis: no sources under {root} in {build}", file=sys.stderr)
        return 1

    def run(e):
        p = subprocess.run(clang_args(e, clang), cwd=e["directory"], capture_output=True, text=True)
        return e["file"], p.returncode, p.stdout + p.stderr

    failed = 0
    unparsed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, rc, text in pool.map(run, unique):
            if rc == 0:
                continue
            failed += 1
            sys.stdout.write(text)
            if "-Wthread-safety" not in text:
                # C++20 that g++ takes and this clang does not (aggregate deduction, say):
                # write it so that both parse it.
                unparsed.append(os.path.relpath(path, root))
    if unparsed:
        print("thread-safety analysis: clang could not parse all of " + ", ".join(unparsed),
              file=sys.stderr)
    if failed:
        print(f"thread-safety analysis: {failed} of {len(unique)} files fail", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
