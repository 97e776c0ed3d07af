#!/usr/bin/env python3
"""Checks the quoted includes of the C++ sources against the DEPS of the CMake targets,
which are the one statement of the layers: a target may include the headers of the
libraries that its DEPS reach.

Usage: check_layers.py ROOT [FILE...]
       check_layers.py --table ROOT

With no FILE, every tracked .cc and .h below ROOT's cmd, internal, store, web and bench
folders. Includes of other roots (fmt/..., system headers) are not ours and pass. Prints
one line per include that its file's targets may not make and exits 1 when there is any.
--table prints, for each target, the libraries it may include.

The targets are the zv_library, zv_program, zv_bench and zv_test calls of the tracked
CMakeLists.txt files. A file belongs to the targets that list it (SOURCES, HEADERS); a
header that none lists, to the library of a source of the same stem, else to the library
with sources of the nearest folder above it (a library of HEADERS alone owns only those:
that is how a header is given layers of its own, as the store's limits are). A test's
header (*test_fixture.h, *fixture_test.h) is part of the tests that include it: its own
includes are checked as theirs, and any test may include it. A target may include the
headers of itself, of the libraries its DEPS name and theirs, transitively, and of its own
PRIVATE_DEPS (which are not passed on).
"""

import os
import re
import subprocess
import sys

OURS = ("cmd/", "internal/", "store/", "web/", "bench/")
TEST_HEADER = re.compile(r"(test_fixture|fixture_test)\.h$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
CALL = re.compile(r"\b(zv_library|zv_program|zv_bench|zv_test)\(([^)]*)\)")
KEYWORDS = {"SOURCES", "HEADERS", "DEPS", "PRIVATE_DEPS", "LABEL", "TIMEOUT", "THREADED"}


def tracked(root, *patterns):
    out = subprocess.run(["git", "-C", root, "ls-files", "--", *patterns],
                         capture_output=True, text=True, check=True).stdout
    return [f for f in out.split() if f.startswith(OURS)]


class Target:
    def __init__(self, name, kind, folder, sources, headers, deps, private_deps):
        self.name, self.kind, self.folder = name, kind, folder
        self.sources, self.headers = sources, headers
        self.deps, self.private_deps = deps, private_deps


def read_targets(root):
    """The targets of every tracked CMakeLists.txt by name, files as paths from ROOT, ours
    (zv_*) among the deps only. A commented-out call is no target."""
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
            targets[words[0]] = Target(
                words[0], kind, folder,
                [os.path.join(folder, s) for s in lists["SOURCES"]],
                [os.path.join(folder, h) for h in lists["HEADERS"]],
                [d for d in lists["DEPS"] if d.startswith("zv_")],
                [d for d in lists["PRIVATE_DEPS"] if d.startswith("zv_")])
    return targets


def reach(name, targets):
    """The libraries `name` may include: itself, its deps and theirs, its own private deps."""
    seen = set()
    todo = [name] + (targets[name].private_deps if name in targets else [])
    while todo:
        t = todo.pop()
        if t in seen:
            continue
        seen.add(t)
        if t in targets:
            todo.extend(targets[t].deps)
    return seen


class Layers:
    def __init__(self, root):
        self.root = root
        self.targets = read_targets(root)
        self.libraries = [t for t in self.targets.values() if t.kind == "zv_library"]
        self.reach = {n: reach(n, self.targets) for n in self.targets}
        self.listed = {}
        for t in self.targets.values():
            for f in t.sources + t.headers:
                self.listed.setdefault(f, []).append(t.name)
        self._includes = {}

    def owner(self, header):
        """The library a header belongs to, or None (a test's header, or none above it)."""
        if TEST_HEADER.search(header):
            return None
        for t in self.listed.get(header, []):
            if self.targets[t].kind == "zv_library":
                return t
        stem = os.path.splitext(header)[0]
        for lib in self.libraries:
            if any(os.path.splitext(s)[0] == stem for s in lib.sources):
                return lib.name
        best = None
        for lib in self.libraries:
            if lib.sources and header.startswith(lib.folder + "/") and (
                    best is None or len(lib.folder) > len(best.folder)):
                best = lib
        return best.name if best else None

    def includes(self, path):
        """(line, include) of each quoted include of ours in `path`."""
        if path not in self._includes:
            found = []
            full = os.path.join(self.root, path)
            if os.path.exists(full):
                with open(full, encoding="utf-8") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1).startswith(OURS):
                            found.append((n, m.group(1)))
            self._includes[path] = found
        return self._includes[path]

    def targets_of(self, path, files):
        """The targets whose rules `path`'s includes follow."""
        if path in self.listed:
            return self.listed[path]
        if TEST_HEADER.search(path):
            # The tests that include it, directly or through another test's header.
            out, seen, todo = set(), {path}, [path]
            while todo:
                h = todo.pop()
                for f in files:
                    if f in seen or not any(inc == h for _, inc in self.includes(f)):
                        continue
                    if TEST_HEADER.search(f) and f not in self.listed:
                        seen.add(f)
                        todo.append(f)
                    else:
                        out.update(self.listed.get(f, []))
            return sorted(out)
        owner = self.owner(path)
        return [owner] if owner else []

    def check(self, files, every):
        """One line per include that a target of its file may not make."""
        problems = []
        for path in files:
            targets = self.targets_of(path, every)
            if not targets:
                what = "no test includes this header" if TEST_HEADER.search(path) else \
                    "no CMake target covers this file"
                problems.append(f"{path}: {what}")
                continue
            is_test = all(self.targets[t].kind == "zv_test" for t in targets)
            for n, inc in self.includes(path):
                lib = self.owner(inc)
                if lib is None:
                    if TEST_HEADER.search(inc) and is_test:
                        continue
                    problems.append(f"{path}:{n}: \"{inc}\" belongs to no library "
                                    "that a target may include")
                    continue
                for t in targets:
                    if lib not in self.reach[t]:
                        problems.append(f"{path}:{n}: {t} may not include \"{inc}\": its DEPS "
                                        f"do not reach {lib}")
        return problems

    def table(self):
        lines = []
        for t in sorted(self.targets.values(), key=lambda t: (t.folder, t.kind != "zv_library",
                                                              t.name)):
            may = sorted(self.reach[t.name] - {t.name})
            lines.append(f"{t.folder:<32} {t.name:<26} {' '.join(may) or '-'}")
        return lines


def main():
    args = sys.argv[1:]
    if args and args[0] == "--table":
        for line in Layers(os.path.abspath(args[1])).table():
            print(line)
        return 0
    root = os.path.abspath(args[0])
    layers = Layers(root)
    every = tracked(root, "*.cc", "*.h")
    problems = layers.check(args[1:] or every, every)
    for p in problems:
        print(p)
    if problems:
        print(f"include layers: {len(problems)} include(s) or file(s) outside the CMake DEPS",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
