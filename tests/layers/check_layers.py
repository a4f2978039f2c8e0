#!/usr/bin/env python3
"""Checks the layers of src/: every `#include` edge between libraries, and
every link between them, must run downward in the table below.

Which library a file belongs to is read from the CMakeLists.txt of its folder
(the explicit source lists of add_library / add_executable): a .cpp belongs to
the target that lists it, a header to the target that lists it or else to the
target that lists the .cpp of the same name, or else to the folder's only
library. So a folder could hold two libraries (none does today: a folder is
one library on one layer), and the edges between those two would be checked
like any other.

Also checked: every .cpp under src/ is listed by some target, and each
library links exactly the scriv libraries its files include; operating-system
headers are included only in src/platform and the files OS_ALLOWED names (each
with the reason it still makes its own OS calls), and a header whose first line
says "// Internal to src/FOLDER" (optionally "... and src/OTHER", or
"src/A, src/B and src/C") is included only by the files of the folders it
names (its own among them; a header named internal.h, *_internal.h or
testing.h must carry the mark). Given TESTS_DIR, the tests too: a test under
tests/FOLDER includes only the internal headers of the folder it tests, the
test hooks (testing.h) of any, and the reaches TEST_REACH names. bench/ is not
read: a benchmark measures the internals it names.

    check_layers.py SRC_DIR [TESTS_DIR]     exit 0 when clean; 1 with one line per fault
"""
import os
import re
import sys

# The layers, from the ground up. A library may include and link the libraries
# of any lower layer; within a layer only what LAYER_EXTRA allows. A program
# (add_executable) counts as the library of its folder.
LAYERS = [
    ["scriv_text", "scriv_platform"],                 # the kernel
    ["scriv_paragraph"],
    ["scriv_facts"],                                 # the fact reader and the guard
    ["scriv_inference", "scriv_postprocess"],
    ["scriv_checks"],                                # checks and terms
    ["scriv_fidelity"],
    ["scriv_prompting"],                              # generation
    ["scriv_article"],
    ["scriv_review"],
    ["scriv_service", "scriv_launcher"],
]
# Edges allowed inside one layer.
LAYER_EXTRA = {("scriv_platform", "scriv_text")}

RANK = {lib: i for i, layer in enumerate(LAYERS) for lib in layer}


# Operating-system headers: what a file including one of them calls is an OS
# call, and those belong behind the seam in src/platform. The C and C++
# standard headers (<cstdio>, <ctime>, <cerrno>, <filesystem>, <thread>) are
# no OS headers.
OS_HEADER_RE = re.compile(
    r'^\s*#\s*include\s*<((?:sys|netinet|arpa|net|linux|asm|bits)/[^>]+'
    r'|(?:unistd|fcntl|dlfcn|dirent|poll|signal|spawn|pthread|sched|termios|pwd|grp|netdb'
    r'|elf|link|syslog|ifaddrs|semaphore|wait|utmp|mntent|windows|winsock2|ws2tcpip|io'
    r'|direct|process|shlobj)\.h|csignal)>', re.M)
OS_HOME = "platform"

# The files outside src/platform that still make OS calls, and why (none
# today). An entry whose file no longer includes an OS header is a fault:
# remove it when the calls move behind the seam.
OS_ALLOWED = {}

INTERNAL_RE = re.compile(r"\A// Internal to (src/\w+(?:(?:, | and )src/\w+)*)")


def internal_folders(text):
    """The folders a header marked internal may be included from, or None."""
    m = INTERNAL_RE.match(text)
    return None if m is None else {f[len("src/"):] for f in re.findall(r"src/\w+", m.group(1))}


def check_os_headers(sources, os_allowed, faults):
    """sources: {path relative to src: text}; os_allowed: {path: reason}."""
    for rel, text in sorted(sources.items()):
        if rel.split("/")[0] == OS_HOME:
            continue
        m = OS_HEADER_RE.search(text)
        if m and rel not in os_allowed:
            line = text.count("\n", 0, m.start()) + 1
            faults.append(f"src/{rel}:{line}: includes <{m.group(1)}>, an operating-system header; "
                          f"move the call behind src/{OS_HOME} or name the file in OS_ALLOWED with its reason")
        elif not m and rel in os_allowed:
            faults.append(f"src/{rel}: in OS_ALLOWED but includes no operating-system header; "
                          f"remove its entry")
    for rel in sorted(os_allowed):
        if rel not in sources:
            faults.append(f"src/{rel}: in OS_ALLOWED but no such source; remove its entry")


# Header names that say "internal" by themselves must carry the marker too.
INTERNAL_NAME_RE = re.compile(r"(^|_)internal\.h$|^testing\.h$")


def check_internal_headers(sources, faults):
    """Returns {header: folders} of the headers marked internal."""
    internal = {rel: internal_folders(text) for rel, text in sources.items()}
    for rel, folders in sorted(internal.items()):
        here, name = os.path.split(rel)
        if folders is None and INTERNAL_NAME_RE.search(name):
            faults.append(f"src/{rel}: its name says internal, but its first line is not "
                          f"\"// Internal to src/{here}.\"")
        elif folders is not None and here not in folders:
            faults.append(f"src/{rel}: marked internal to other folders than its own (src/{here})")
    for rel, text in sorted(sources.items()):
        here = os.path.dirname(rel)
        for m in INCLUDE_RE.finditer(text):
            inc = m.group(1)
            target = inc if "/" in inc else os.path.join(here, inc)
            folders = internal.get(target)
            if folders is None or here in folders:
                continue
            line = text.count("\n", 0, m.start()) + 1
            names = ", ".join(f"src/{f}" for f in sorted(folders))
            faults.append(f"src/{rel}:{line}: includes \"{inc}\", which is internal to {names}")
    return {rel: folders for rel, folders in internal.items() if folders is not None}


# Tests that reach into another folder's internals, and why. Beyond these, a
# test under tests/FOLDER includes the internal headers of src/FOLDER (and of
# the folders such a header names), and any folder's test hooks (testing.h).
TEST_REACH = {
    ("review/review_repair_test.cpp", "inference/engine_address.h"):
        "points the review's repair at the engine double",
    ("service/stream_probe_test.cpp", "inference/engine_address.h"):
        "points the stream at the engine double",
    ("service/console_line_test.cpp", "inference/console.h"):
        "writes the engine manager's lines beside the service's",
}


def check_test_includes(tests, internal, faults):
    """tests: the tests/ directory beside src/ (None: not checked)."""
    if tests is None:
        return
    for root, _, files in sorted(os.walk(tests)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            rel = os.path.relpath(os.path.join(root, name), tests)
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            here = rel.split(os.sep)[0]
            for m in INCLUDE_RE.finditer(text):
                inc = m.group(1)
                folders = internal.get(inc)
                if folders is None or here in folders or os.path.basename(inc) == "testing.h" \
                        or (rel, inc) in TEST_REACH:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                owners = ", ".join(f"src/{f}" for f in sorted(folders))
                faults.append(f"tests/{rel}:{line}: includes \"{inc}\", which is internal to {owners} "
                              f"(name the reach in TEST_REACH with its reason, or test through the contract)")


def allowed(src, dst):
    return src == dst or (src, dst) in LAYER_EXTRA or RANK[dst] < RANK[src]


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


COMMAND_RE = re.compile(r"\b(add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
KEYWORDS = {"STATIC", "SHARED", "OBJECT", "INTERFACE", "MODULE", "PUBLIC", "PRIVATE",
            "EXCLUDE_FROM_ALL", "WIN32", "MACOSX_BUNDLE"}


def read_folder(folder, faults):
    """Returns ({file name: target}, {target: set of linked scriv targets}, [libraries])."""
    path = os.path.join(folder, "CMakeLists.txt")
    owner, links, libraries, executables = {}, {}, [], []
    if not os.path.exists(path):
        return owner, links, libraries
    with open(path, encoding="utf-8") as f:
        text = strip_cmake_comments(f.read())
    if re.search(r"\bfile\s*\(\s*GLOB", text):
        faults.append(f"{path}: file(GLOB ...) chooses sources by name; list them explicitly")
    for cmd, args in COMMAND_RE.findall(text):
        words = args.split()
        if not words:
            continue
        target, rest = words[0], [w for w in words[1:] if w not in KEYWORDS]
        if cmd == "target_link_libraries":
            links.setdefault(target, set()).update(w for w in rest if w in RANK)
            continue
        (libraries if cmd == "add_library" else executables).append(target)
        for w in rest:
            if "$" in w:
                faults.append(f"{path}: {target} takes its sources from a variable ({w}); list them")
            elif w in owner:
                faults.append(f"{path}: {w} is listed by both {owner[w]} and {target}")
            else:
                owner[w] = target
    # A program counts as its folder's library.
    if libraries:
        for exe in executables:
            for name, t in list(owner.items()):
                if t == exe:
                    owner[name] = libraries[0] if len(libraries) == 1 else exe
    return owner, links, libraries


INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def main(src, os_allowed=None, tests=None):
    os_allowed = OS_ALLOWED if os_allowed is None else os_allowed
    faults = []
    file_lib = {}          # path relative to src -> library
    lib_links = {}
    lib_includes = {}      # library -> set of libraries its files include
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for d in folders:
        folder = os.path.join(src, d)
        owner, links, libraries = read_folder(folder, faults)
        for t, l in links.items():
            if t in RANK:
                lib_links.setdefault(t, set()).update(l)
        for lib in libraries:
            if lib not in RANK:
                faults.append(f"src/{d}: library {lib} is not in the layer table of {sys.argv[0]}")
        stems = {os.path.splitext(n)[0]: t for n, t in owner.items() if n.endswith(".cpp")}
        for name in sorted(os.listdir(folder)):
            full = os.path.join(folder, name)
            if not os.path.isfile(full) or not name.endswith((".cpp", ".h", ".inc")):
                continue
            lib = owner.get(name)
            if lib is None and not name.endswith(".cpp"):
                lib = stems.get(os.path.splitext(name)[0])
                if lib is None and len(libraries) == 1:
                    lib = libraries[0]
            if lib is None:
                what = "is listed by no target" if name.endswith(".cpp") else \
                    "belongs to no library (list it beside the sources of its library)"
                faults.append(f"src/{d}/{name} {what} in src/{d}/CMakeLists.txt")
                continue
            if lib in RANK:
                file_lib[f"{d}/{name}"] = lib

    sources = {}
    for rel in file_lib:
        with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
            sources[rel] = f.read()
    for rel, lib in sorted(file_lib.items()):
        text = sources[rel]
        for m in INCLUDE_RE.finditer(text):
            inc = m.group(1)
            here = os.path.dirname(rel)
            target = os.path.normpath(os.path.join(here, inc)) if "/" not in inc else inc
            if target not in file_lib and "/" not in inc:
                continue   # a header beside it that is no source of ours (none today)
            dst = file_lib.get(target)
            if dst is None:
                # A file that does not exist is skipped: service.cpp asks
                # __has_include for a header another branch adds.
                if target.split("/")[0] in folders and os.path.exists(os.path.join(src, target)):
                    faults.append(f"src/{rel}: includes \"{inc}\", which is no file of a library")
                continue
            line = text.count("\n", 0, m.start()) + 1
            if not allowed(lib, dst):
                faults.append(f"src/{rel}:{line}: {lib} includes \"{inc}\" of {dst}, "
                              f"which is not below it in the layers")
            if dst != lib:
                lib_includes.setdefault(lib, set()).add(dst)

    for lib in sorted(set(lib_links) | set(lib_includes)):
        linked, included = lib_links.get(lib, set()), lib_includes.get(lib, set())
        for dst in sorted(linked):
            if not allowed(lib, dst):
                faults.append(f"{lib} links {dst}, which is not below it in the layers")
            elif dst not in included:
                faults.append(f"{lib} links {dst} but includes nothing of it")
        for dst in sorted(included - linked):
            faults.append(f"{lib} includes headers of {dst} but does not link it")

    check_os_headers(sources, os_allowed, faults)
    internal = check_internal_headers(sources, faults)
    check_test_includes(tests, internal, faults)

    for fault in faults:
        print(fault)
    if faults:
        print(f"layers: {len(faults)} fault(s)")
        return 1
    print(f"layers: {len(file_lib)} files, {sum(len(v) for v in lib_includes.values())} library edges, "
          f"all downward; {len(os_allowed)} files outside src/{OS_HOME} still include OS headers")
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], tests=sys.argv[2] if len(sys.argv) == 3 else None))
