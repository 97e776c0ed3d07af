#!/usr/bin/env python3
"""Runs check_layers.py over small trees: includes that the CMake DEPS reach pass; an
include they do not reach, and a file no target covers, fail."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

CMAKE = {
    "internal/base/CMakeLists.txt": "zv_library(zv_base\n  SOURCES log.cc\n  DEPS fmt::fmt)\n",
    "internal/pg/CMakeLists.txt": (
        "zv_library(zv_pg SOURCES pg.cc DEPS zv_base)\n"
        "# zv_library(zv_ghost SOURCES ghost.cc DEPS zv_store)\n"
        "zv_test(pg_test LABEL unit SOURCES pg_test.cc DEPS zv_pg zv_testutil)\n"),
    "store/CMakeLists.txt": (
        "zv_library(zv_store_limits HEADERS limits.h)\n"
        "zv_library(zv_store\n  SOURCES store.cc ${GENERATED}\n  DEPS zv_pg zv_store_limits)\n"
        "zv_test(store_pgtest LABEL pg SOURCES store_pgtest.cc DEPS zv_store zv_testutil)\n"),
    "internal/testutil/CMakeLists.txt": (
        "zv_library(zv_testutil SOURCES testutil.cc DEPS zv_store)\n"
        "zv_library(zv_testutil_http SOURCES http_client.cc DEPS zv_base)\n"),
    "web/CMakeLists.txt": "zv_library(zv_web SOURCES web.cc DEPS zv_base zv_store_limits)\n",
}
SOURCES = {
    "internal/base/log.h": "",
    "internal/base/log.cc": '#include "internal/base/log.h"\n',
    "internal/pg/pg.h": '#include "internal/base/log.h"\n',
    "internal/pg/pg.cc": '#include "internal/pg/pg.h"\n',
    # A test reaches what its own DEPS reach.
    "internal/pg/pg_test.cc": '#include "internal/testutil/testutil.h"\n',
    "store/limits.h": "",
    # A generated header (not in the tree) belongs to its folder's library.
    "store/store.h": '#include "internal/pg/pg.h"\n#include "store/limits.h"\n'
                     '#include "store/link/link.h"\n',
    "store/store.cc": '#include "store/store.h"\n',
    "store/pgtest_fixture.h": '#include "internal/testutil/testutil.h"\n',
    "store/store_pgtest.cc": '#include "store/pgtest_fixture.h"\n',
    "internal/testutil/testutil.h": '#include "store/store.h"\n',
    "internal/testutil/testutil.cc": '#include "internal/testutil/testutil.h"\n',
    "internal/testutil/http_client.h": "",
    "internal/testutil/http_client.cc": '#include "internal/testutil/http_client.h"\n',
    # A library of HEADERS alone gives those headers, not its folder's others.
    "web/web.cc": '#include "internal/base/log.h"\n#include "store/limits.h"\n',
}


class CheckLayersTest(unittest.TestCase):
    def run_check(self, changed=None):
        with tempfile.TemporaryDirectory() as root:
            files = {**CMAKE, **SOURCES, **(changed or {})}
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            subprocess.run(["git", "init", "-q", root], check=True)
            subprocess.run(["git", "-C", root, "add", "-A"], check=True)
            r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            return r.returncode, r.stdout

    def test_includes_within_the_deps_pass(self):
        self.assertEqual(self.run_check(), (0, ""))

    def test_includes_beyond_the_deps_are_refused(self):
        private_limits = {"store/CMakeLists.txt": CMAKE["store/CMakeLists.txt"].replace(
            "DEPS zv_pg zv_store_limits)", "DEPS zv_pg\n  PRIVATE_DEPS zv_store_limits)")}
        cases = [
            # A layer below may not include one above.
            ({"internal/pg/pg.cc": '#include "store/store.h"\n'},
             'internal/pg/pg.cc:1: zv_pg may not include "store/store.h": its DEPS do not '
             "reach zv_store"),
            # A header of HEADERS alone's folder is its folder's library's, not theirs.
            ({"web/web.cc": '#include "store/store.h"\n'},
             'web/web.cc:1: zv_web may not include "store/store.h": its DEPS do not reach '
             "zv_store"),
            # A test has what its own DEPS give: pg_test does not reach zv_testutil_http.
            ({"internal/pg/pg_test.cc": '#include "internal/testutil/http_client.h"\n'},
             'internal/pg/pg_test.cc:1: pg_test may not include '
             '"internal/testutil/http_client.h": its DEPS do not reach zv_testutil_http'),
            # A private dependency is not passed on: the store's limits become its own.
            ({**private_limits, "internal/testutil/testutil.cc": '#include "store/limits.h"\n'},
             'internal/testutil/testutil.cc:1: zv_testutil may not include "store/limits.h": '
             "its DEPS do not reach zv_store_limits"),
            # A commented-out target grants nothing: ghost.cc is zv_pg's.
            ({"internal/pg/ghost.cc": '#include "store/store.h"\n'},
             'internal/pg/ghost.cc:1: zv_pg may not include "store/store.h": its DEPS do not '
             "reach zv_store"),
            # A test's header is checked as each test that includes it.
            ({"internal/pg/pg_test.cc": '#include "store/pgtest_fixture.h"\n',
              "internal/pg/CMakeLists.txt": CMAKE["internal/pg/CMakeLists.txt"].replace(
                  "DEPS zv_pg zv_testutil)", "DEPS zv_pg)")},
             'store/pgtest_fixture.h:1: pg_test may not include "internal/testutil/testutil.h": '
             "its DEPS do not reach zv_testutil"),
            # A file that no target covers.
            ({"bench/stray.cc": '#include "internal/base/log.h"\n'},
             "bench/stray.cc: no CMake target covers this file"),
        ]
        for changed, want in cases:
            with self.subTest(want=want):
                code, out = self.run_check(changed)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [want])


if __name__ == "__main__":
    unittest.main()
