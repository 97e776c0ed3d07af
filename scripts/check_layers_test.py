#!/usr/bin/env python3
"""Runs check_layers.py over small trees: a table that allows what the DEPS grant passes;
a row that allows what they do not grant, and an include beyond the table, fail."""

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
        "zv_library(zv_store\n  SOURCES store.cc ${GENERATED}\n  DEPS zv_pg zv_store_limits)\n"),
    "internal/testutil/CMakeLists.txt": (
        "zv_library(zv_testutil SOURCES testutil.cc DEPS zv_store)\n"
        "zv_library(zv_testutil_http SOURCES http_client.cc DEPS zv_base)\n"),
    "web/CMakeLists.txt": "zv_library(zv_web SOURCES web.cc DEPS zv_base)\n",
}
SOURCES = {
    "internal/base/log.h": "",
    "internal/base/log.cc": '#include "internal/base/log.h"\n',
    "internal/pg/pg.h": '#include "internal/base/log.h"\n',
    "internal/pg/pg.cc": '#include "internal/pg/pg.h"\n',
    "internal/pg/pg_test.cc": '#include "internal/testutil/testutil.h"\n',
    "store/limits.h": "",
    "store/store.h": '#include "internal/pg/pg.h"\n#include "store/limits.h"\n',
    "store/store.cc": '#include "store/store.h"\n',
    "internal/testutil/testutil.h": '#include "store/store.h"\n',
    "internal/testutil/testutil.cc": '#include "internal/testutil/testutil.h"\n',
    "internal/testutil/http_client.h": "",
    "internal/testutil/http_client.cc": '#include "internal/testutil/http_client.h"\n',
    "web/web.cc": '#include "internal/base/log.h"\n',
}
# The base table every case starts from; it agrees with the DEPS above.
LAYERS = """\
internal/base                   -
internal/pg                     internal/base/
store                           internal/base/ internal/pg/   # via zv_pg
internal/testutil               internal/base/ internal/pg/ store/
web                             internal/base/
test internal/pg                internal/testutil/testutil.h
"""


class CheckLayersTest(unittest.TestCase):
    def run_check(self, layers, changed=None):
        with tempfile.TemporaryDirectory() as root:
            files = {**CMAKE, **SOURCES, **(changed or {})}
            files["scripts/layers"] = layers
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            subprocess.run(["git", "init", "-q", root], check=True)
            subprocess.run(["git", "-C", root, "add", "-A"], check=True)
            r = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            return r.returncode, r.stdout

    def test_a_table_within_the_deps_passes(self):
        code, out = self.run_check(LAYERS)
        self.assertEqual((code, out), (0, ""))

    def test_rows_the_deps_do_not_grant_are_refused(self):
        private_limits = {"store/CMakeLists.txt": CMAKE["store/CMakeLists.txt"].replace(
            "DEPS zv_pg zv_store_limits)", "DEPS zv_pg\n  PRIVATE_DEPS zv_store_limits)")}
        cases = [
            # web does not reach the pool through its DEPS.
            ("web                             internal/base/\n",
             "web                             internal/base/ internal/pg/\n", None,
             'scripts/layers: web may include "internal/pg/", but the DEPS of zv_web do not '
             "reach zv_pg"),
            # A prefix over several libraries needs all of them: the test reaches
            # zv_testutil, not zv_testutil_http.
            ("test internal/pg                internal/testutil/testutil.h\n",
             "test internal/pg                internal/testutil/\n", None,
             'scripts/layers: test internal/pg may include "internal/testutil/", but the DEPS '
             "of pg_test do not reach zv_testutil_http"),
            # A private dependency is not passed on: the store's limits become its own.
            ("", "", private_limits,
             'scripts/layers: internal/testutil may include "store/", but the DEPS of '
             "zv_testutil, zv_testutil_http do not reach zv_store_limits"),
            # A commented-out target grants nothing.
            ("internal/pg                     internal/base/\n",
             "internal/pg                     internal/base/ store/\n", None,
             'scripts/layers: internal/pg may include "store/", but the DEPS of zv_pg do not '
             "reach zv_store, zv_store_limits"),
        ]
        for old, new, cmake, want in cases:
            with self.subTest(row=new.strip(), cmake=bool(cmake)):
                self.assertIn(old, LAYERS)
                code, out = self.run_check(LAYERS.replace(old, new), cmake)
                self.assertEqual(code, 1)
                self.assertEqual(out.splitlines(), [want])

    def test_an_include_beyond_the_table_is_refused(self):
        code, out = self.run_check(LAYERS, {"web/web.cc": '#include "store/store.h"\n'})
        self.assertEqual(code, 1)
        self.assertEqual(out, 'web/web.cc:1: web may not include "store/store.h" (scripts/layers)\n')


if __name__ == "__main__":
    unittest.main()
