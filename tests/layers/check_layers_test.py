#!/usr/bin/env python3
"""The layer check on small made-up trees: it must catch each kind of fault."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# A clean little tree: kernel, paragraph, fidelity, and a folder that holds two
# libraries (the tree no longer has one, but the checker keeps the ability).
CLEAN = {
    "text/CMakeLists.txt": "add_library(scriv_text STATIC chars.cpp)\n",
    "text/chars.h": "",
    "text/chars.cpp": '#include "text/chars.h"\n',
    "paragraph/CMakeLists.txt":
        "add_library(scriv_paragraph STATIC paragraph.cpp)\n"
        "target_link_libraries(scriv_paragraph PUBLIC scriv_text)\n",
    "paragraph/paragraph.h": '#include "text/chars.h"\n',
    "paragraph/paragraph.cpp": '#include "paragraph/paragraph.h"\n',
    "fidelity/CMakeLists.txt":
        "add_library(scriv_fidelity STATIC clean.cpp)\n"
        "target_link_libraries(scriv_fidelity PUBLIC scriv_checks)\n",
    "fidelity/clean.cpp": '#include "prompting/checks.h"\n',
    "prompting/CMakeLists.txt":
        "add_library(scriv_checks STATIC checks.cpp)\n"
        "target_link_libraries(scriv_checks PUBLIC scriv_paragraph)\n"
        "add_library(scriv_prompting STATIC generation.cpp shared.h)\n"
        "target_link_libraries(scriv_prompting PUBLIC scriv_fidelity scriv_checks)\n",
    "prompting/checks.h": "",
    "prompting/checks.cpp": '#include "prompting/checks.h"\n#include "paragraph/paragraph.h"\n',
    "prompting/shared.h": "",
    "prompting/generation.cpp":
        '#include "prompting/checks.h"\n#include "shared.h"\n#include "fidelity/clean.h"\n',
    "fidelity/clean.h": "",
    # The OS seam, one file outside it that is allowed its OS header, and a
    # header internal to src/fidelity that its own folder includes.
    "platform/CMakeLists.txt":
        "add_library(scriv_platform STATIC process.cpp)\n"
        "target_link_libraries(scriv_platform PUBLIC scriv_text)\n",
    "platform/process.cpp": '#include <unistd.h>\n#include <sys/wait.h>\n#include "text/chars.h"\n',
    "text/chars.cpp": '#include "text/chars.h"\n#include <cstdio>\n#include <ctime>\n',
    "paragraph/paragraph.cpp": '#include "paragraph/paragraph.h"\n#include <dlfcn.h>\n',
    "fidelity/lock_internal.h": "// Internal to src/fidelity.\n",
    "fidelity/lock.cpp": '#include "fidelity/lock_internal.h"\n#include "lock_internal.h"\n',
    "fidelity/shared.h": "// Internal to src/fidelity and src/prompting: the two share it.\n",
}
# Tests: one of the folder it tests, one using another folder's test hooks.
CLEAN.update({
    "fidelity/testing.h": "// Internal to src/fidelity.\n",
    "tests/fidelity/lock_test.cpp": '#include "fidelity/lock_internal.h"\n#include "fidelity/clean.h"\n',
    "tests/prompting/generation_test.cpp": '#include "fidelity/testing.h"\n#include "fidelity/shared.h"\n',
})
CLEAN["fidelity/CMakeLists.txt"] = (
    "add_library(scriv_fidelity STATIC clean.cpp lock.cpp)\n"
    "target_link_libraries(scriv_fidelity PUBLIC scriv_checks)\n")
CLEAN["prompting/generation.cpp"] += '#include "fidelity/shared.h"\n'
OS_ALLOWED = {"paragraph/paragraph.cpp": "opens a plug-in"}


def run(changes, os_allowed=OS_ALLOWED):
    tree = dict(CLEAN)
    tree.update(changes)
    with tempfile.TemporaryDirectory() as top:
        src, tests = os.path.join(top, "src"), os.path.join(top, "tests")
        for rel, text in tree.items():
            if text is None:
                continue
            path = os.path.join(top if rel.startswith("tests/") else src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check_layers.main(src, os_allowed, tests)
        return rc, out.getvalue()


class LayerCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        rc, out = run({})
        self.assertEqual(rc, 0, out)

    def test_faults_are_caught(self):
        cases = [
            ("upward include in the kernel",
             {"text/chars.cpp": '#include "paragraph/paragraph.h"\n'},
             'src/text/chars.cpp:1: scriv_text includes "paragraph/paragraph.h" of scriv_paragraph'),
            ("checks include generation of the same folder",
             {"prompting/checks.cpp": '#include "prompting/shared.h"\n#include "paragraph/paragraph.h"\n'},
             'scriv_checks includes "prompting/shared.h" of scriv_prompting'),
            ("a glob",
             {"text/CMakeLists.txt": "file(GLOB S *.cpp)\nadd_library(scriv_text STATIC chars.cpp)\n"},
             "file(GLOB ...) chooses sources by name"),
            ("a source no target lists",
             {"text/extra.cpp": ""},
             "src/text/extra.cpp is listed by no target"),
            ("a header of a two-library folder without a home",
             {"prompting/orphan.h": ""},
             "src/prompting/orphan.h belongs to no library"),
            ("a link to a library not included",
             {"paragraph/paragraph.h": ""},
             "scriv_paragraph links scriv_text but includes nothing of it"),
            ("an include of a library not linked",
             {"fidelity/clean.cpp": '#include "prompting/checks.h"\n#include "paragraph/paragraph.h"\n'},
             "scriv_fidelity includes headers of scriv_paragraph but does not link it"),
            ("an upward link",
             {"paragraph/CMakeLists.txt":
                  "add_library(scriv_paragraph STATIC paragraph.cpp)\n"
                  "target_link_libraries(scriv_paragraph PUBLIC scriv_text scriv_fidelity)\n"},
             "scriv_paragraph links scriv_fidelity, which is not below it in the layers"),
            ("an OS header outside the seam",
             {"fidelity/lock.cpp": '#include "lock_internal.h"\n#include <sys/socket.h>\n'},
             "src/fidelity/lock.cpp:2: includes <sys/socket.h>, an operating-system header"),
            ("an indented include of an OS header",
             {"text/chars.cpp": '#include "text/chars.h"\n  #  include <poll.h>\n'},
             "src/text/chars.cpp:2: includes <poll.h>"),
            ("an allowed file that no longer needs its entry",
             {"paragraph/paragraph.cpp": '#include "paragraph/paragraph.h"\n'},
             "src/paragraph/paragraph.cpp: in OS_ALLOWED but includes no operating-system header"),
            ("an internal header included from another folder",
             {"prompting/checks.cpp":
                  '#include "prompting/checks.h"\n#include "paragraph/paragraph.h"\n'
                  '#include "fidelity/lock_internal.h"\n'},
             'src/prompting/checks.cpp:3: includes "fidelity/lock_internal.h", '
             'which is internal to src/fidelity'),
            ("an internal header a third folder includes",
             {"paragraph/paragraph.cpp":
                  '#include "paragraph/paragraph.h"\n#include <dlfcn.h>\n#include "fidelity/shared.h"\n'},
             "which is internal to src/fidelity, src/prompting"),
            ("a header named internal without the mark",
             {"fidelity/testing.h": "// Test hooks.\n"},
             "src/fidelity/testing.h: its name says internal, but its first line is not "
             "\"// Internal to src/fidelity.\""),
            ("a header marked internal to another folder only",
             {"fidelity/clean.h": "// Internal to src/prompting.\n"},
             "src/fidelity/clean.h: marked internal to other folders than its own"),
            ("a test reaching into another folder's internals",
             {"tests/prompting/generation_test.cpp": '#include "fidelity/lock_internal.h"\n'},
             'tests/prompting/generation_test.cpp:1: includes "fidelity/lock_internal.h", '
             'which is internal to src/fidelity'),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                rc, out = run(changes)
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)

    def test_allow_list_entry_without_a_source(self):
        rc, out = run({}, dict(OS_ALLOWED, **{"launcher/gone.cpp": "moved away"}))
        self.assertEqual(rc, 1, out)
        self.assertIn("src/launcher/gone.cpp: in OS_ALLOWED but no such source", out)

    def test_the_real_allow_list_gives_each_file_a_reason(self):
        for rel, reason in check_layers.OS_ALLOWED.items():
            with self.subTest(rel):
                self.assertRegex(rel, r"^[a-z_]+/[a-z_]+\.(cpp|h)$")
                self.assertNotEqual(rel.split("/")[0], check_layers.OS_HOME)
                self.assertGreater(len(reason.split()), 2)


if __name__ == "__main__":
    unittest.main()
