#!/usr/bin/env python3
"""The include check on small planted trees and on a copy of this tree."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, os.pardir, "check_includes.py")
TREE = os.path.normpath(os.path.join(HERE, os.pardir, os.pardir))


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(textwrap.dedent(text))


class PlantedTree(unittest.TestCase):
    """base <- mid <- top, mid linking base PUBLIC, top linking mid PRIVATE."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="jex-include-check-")
        write(self.root, "base/CMakeLists.txt", "jex_add_library(base Base.cpp)\n")
        write(self.root, "base/Base.h", "#pragma once\n")
        write(self.root, "base/Base.cpp", '#include "base/Base.h"\n')
        write(self.root, "mid/CMakeLists.txt", """\
            jex_add_library(mid Mid.cpp)
            target_link_libraries(mid
              PUBLIC base OpenSSL::Crypto  # outside libraries are not the check's business
              PRIVATE ${wxWidgets_LIBRARIES})
            """)
        write(self.root, "mid/Mid.h", '#pragma once\n#include "base/Base.h"\n')
        write(self.root, "mid/Mid.cpp", '#include "mid/Mid.h"\n#include <string>\n')
        write(self.root, "top/CMakeLists.txt", "add_library(top STATIC Top.cpp)\ntarget_link_libraries(top PRIVATE mid)\n")
        write(self.root, "top/Top.cpp", '#include "mid/Mid.h"\n#include "base/Base.h"\n#include "Local.h"\n')
        write(self.root, "top/Local.h", "#pragma once\n")
        write(self.root, "top/tests/TopTest.cpp", '#include "anything/Goes.h"\n')

    def tearDown(self):
        shutil.rmtree(self.root)

    def test_a_graph_pointing_down_passes(self):
        code, out = run(self.root)
        self.assertEqual(code, 0, out)
        self.assertIn("3 libraries, no upward include, no cycle", out)

    def test_an_upward_include_fails_naming_file_and_include(self):
        write(self.root, "base/Base.cpp", '#include "base/Base.h"\n#include "top/Local.h"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn('base/Base.cpp:2: includes "top/Local.h" of library top, which base does not link', out)

    def test_only_public_links_pass_on(self):
        # top links mid PRIVATE: a library linking top does not reach mid.
        write(self.root, "app/CMakeLists.txt", "jex_add_library(app App.cpp)\ntarget_link_libraries(app PUBLIC top)\n")
        write(self.root, "app/App.cpp", '#include "top/Local.h"\n#include "base/Base.h"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn('app/App.cpp:2: includes "base/Base.h" of library base, which app does not link', out)
        self.assertNotIn("top/Local.h", out)

    def test_a_cycle_fails(self):
        write(self.root, "base/CMakeLists.txt", "jex_add_library(base Base.cpp)\ntarget_link_libraries(base PRIVATE top)\n")
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn("cycle in the declared library graph: base -> top -> mid -> base", out)

    def test_a_folder_without_a_library_fails_by_name(self):
        write(self.root, "newlib/src/Thing.cpp", '#include "base/Base.h"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn("folder 'newlib/src' belongs to no library", out)

    def test_a_program_folder_is_checked_against_its_links(self):
        write(self.root, "tool/CMakeLists.txt", "add_executable(tool_x X.cpp)\ntarget_link_libraries(tool_x PRIVATE base)\n")
        write(self.root, "tool/X.cpp", '#include "base/Base.h"\n#include "mid/Mid.h"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn('tool/X.cpp:2: includes "mid/Mid.h" of library mid, which tool_x does not link', out)

    def test_a_nested_library_owns_its_own_folder(self):
        write(self.root, "base/inner/CMakeLists.txt", "jex_add_library(inner Inner.cpp)\n")
        write(self.root, "base/inner/Inner.cpp", '#include "base/Base.h"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn('base/inner/Inner.cpp:1: includes "base/Base.h" of library base, which inner does not link', out)


class ThisTree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="jex-include-check-tree-")

        def keep(src, names):
            return [n for n in names if n.startswith(("build", ".")) or n == "node_modules"
                    or (os.path.isfile(os.path.join(src, n))
                        and not n.endswith((".c", ".cpp", ".h", ".txt")))]

        shutil.copytree(TREE, os.path.join(self.root, "tree"), ignore=keep)
        self.root_tree = os.path.join(self.root, "tree")

    def tearDown(self):
        shutil.rmtree(self.root)

    def test_the_tree_passes_and_fails_on_a_planted_upward_include(self):
        code, out = run(self.root_tree)
        self.assertEqual(code, 0, out)
        path = os.path.join(self.root_tree, "log", "LogText.cpp")
        with open(path, "a", encoding="utf-8") as f:
            f.write('#include "pki/src/DuzERA2.h"\n')
        code, out = run(self.root_tree)
        self.assertEqual(code, 1, out)
        self.assertRegex(out, r'log/LogText\.cpp:\d+: includes "pki/src/DuzERA2\.h" of library jex_pki, '
                              r'which jex_log does not link')


if __name__ == "__main__":
    unittest.main()
