#!/usr/bin/env python3
"""A compile database with one entry per source, for clang-tidy.

Usage: source_db.py BUILD_DIR

A build configured with ZV_UNITY compiles batch files that include a target's sources, and
its BUILD_DIR/compile_commands.json names only those batches. This writes
BUILD_DIR/sources/compile_commands.json, where each batch's entry becomes one entry per
source it includes, with the batch's command (the same flags) compiling that source alone,
so that clang-tidy sees every file on its own, its own includes included. Entries that are
not batches are copied as they are. Prints the folder.
"""

import json
import os
import re
import shlex
import sys

BATCH = re.compile(r"/Unity/unity_[0-9]+_cxx\.cxx$")
INCLUDE = re.compile(r'^#include "([^"]+)"$', re.M)


def split(entry):
    if not BATCH.search(entry["file"]):
        return [entry]
    with open(entry["file"]) as f:
        sources = INCLUDE.findall(f.read())
    if not sources:
        sys.exit(f"source_db: {entry['file']} includes no sources")
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    for src in sources:
        obj = os.path.basename(src) + ".o"
        replaced = []
        for a in args:
            if a == entry["file"]:
                a = src
            elif replaced and replaced[-1] == "-o":
                a = obj
            replaced.append(a)
        out.append({"directory": entry["directory"], "file": src, "output": obj,
                    "command": shlex.join(replaced)})
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[2])
    build = os.path.abspath(sys.argv[1])
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    out = [e for entry in entries for e in split(entry)]
    folder = os.path.join(build, "sources")
    os.makedirs(folder, exist_ok=True)
    tmp = os.path.join(folder, "compile_commands.json.tmp")
    with open(tmp, "w") as f:
        json.dump(out, f, indent=1)
    os.replace(tmp, os.path.join(folder, "compile_commands.json"))
    print(folder)


if __name__ == "__main__":
    main()
