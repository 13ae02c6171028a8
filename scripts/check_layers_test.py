#!/usr/bin/python3
"""Tests of check_layers.py, run as a program on trees written for the purpose.

Usage: /usr/bin/python3 scripts/check_layers_test.py (CTest runs it as source.layers_check)
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = pathlib.Path(__file__).resolve().parent
ROOT = SCRIPTS.parent
CHECK = SCRIPTS / "check_layers.py"


def run_check(root: pathlib.Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)


def write_tree(root: pathlib.Path, generic: str, daemon: str, files: dict[str, str]) -> None:
    (root / "CMakeLists.txt").write_text(
        f"set(CONNTALLY_GENERIC_LAYERS {generic})\nset(CONNTALLY_DAEMON_LAYERS {daemon})\n"
        "foreach(dir ${CONNTALLY_GENERIC_LAYERS} ${CONNTALLY_DAEMON_LAYERS})\n"
        "  add_subdirectory(src/${dir})\nendforeach()\n")
    for name, text in files.items():
        path = root / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckLayersTest(unittest.TestCase):
    def test_planted_daemon_include_in_the_real_tree_fails(self):
        # The real lists and sources, with web/ made to read the configuration layer.
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            shutil.copy(ROOT / "CMakeLists.txt", root)
            shutil.copytree(ROOT / "src", root / "src")
            self.assertEqual(run_check(root).returncode, 0)
            planted = root / "src" / "web" / "web_config.cc"
            planted.write_text('#include "config/config.h"\n' + planted.read_text())
            result = run_check(root)
            self.assertEqual(result.returncode, 1)
            self.assertIn("src/web/web_config.cc includes config/, a daemon layer, from the generic layer web/\n",
                          result.stderr)

    def test_includes_against_the_lists(self):
        # (generic layers, daemon layers, the one include that src/<from>/a.cc holds, error line or None)
        cases = [
            ("util web", "sockets app", "web/a.cc:util", None),
            ("util web", "sockets app", "app/a.cc:sockets", None),
            ("util web", "sockets app", "app/a.cc:web", None),
            ("util web", "sockets app", "web/a.cc:web", None),
            ("util web", "sockets app", "web/a.cc:other", None),
            ("util web", "sockets app", "util/a.cc:web", "src/util/a.cc includes web/, a layer above util/"),
            ("util web", "sockets app", "sockets/a.cc:app", "src/sockets/a.cc includes app/, a layer above sockets/"),
            ("util web", "sockets app", "web/a.cc:sockets",
             "src/web/a.cc includes sockets/, a daemon layer, from the generic layer web/"),
            # A daemon layer whose name the order would allow is still refused to a generic one.
            ("util web", "sockets app", "util/a.cc:app",
             "src/util/a.cc includes app/, a daemon layer, from the generic layer util/"),
        ]
        for generic, daemon, include, error in cases:
            with self.subTest(generic=generic, daemon=daemon, include=include), \
                 tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                source, target = include.split(":")
                files = {f"{d}/keep.h": "#pragma once\n" for d in (generic + " " + daemon).split()}
                files[source] = f'#include <string>\n#include "{target}/x.h"\n'
                write_tree(root, generic, daemon, files)
                result = run_check(root)
                self.assertEqual(result.returncode, 0 if error is None else 1, result.stderr)
                self.assertEqual(result.stderr, "" if error is None else error + "\n")

    def test_unlisted_directory_is_reported_and_a_twice_listed_one_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            write_tree(root, "util", "app", {"util/a.h": "", "app/a.cc": "", "extra/a.cc": '#include "app/a.h"\n'})
            result = run_check(root)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, "check_layers: not in the layer lists, not checked: extra\n")
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            write_tree(root, "util web", "web app", {"util/a.h": ""})
            result = run_check(root)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("both generic and daemon layers: web", result.stderr)


if __name__ == "__main__":
    unittest.main()
