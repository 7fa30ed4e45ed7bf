#!/usr/bin/env python3
"""Keeps the library graph pointing down.

Reads the CMakeLists.txt files of the tree for the libraries and what they
link, then every library folder's #include "..." lines, and fails when

  * a file includes a header of a library its own library does not declare,
  * the declared graph between the tree's libraries has a cycle,
  * a source file or an included header lies in a folder that no library
    owns (a new folder must make its library first).

How a folder maps to a library: a CMakeLists.txt that makes a library with
add_library() or jex_add_library() owns its folder and every folder below it
that has no library of its own. One library per CMakeLists.txt. A folder
that makes only a program (add_executable) is checked against what the
program links.

What a library may include: its own headers, the headers of every library it
links directly (PUBLIC or PRIVATE), and of every library those reach through
their PUBLIC (or INTERFACE) links, the same usage requirements CMake hands
on. Files under a tests/ folder are not checked: a test program links what
its test needs. The same holds for the fuzz/ harnesses, which are built with
clang in a tree of their own.

Usage: check_includes.py [--root DIR] [--graph]
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
SKIP_DIRS = {"build", ".git", "node_modules", "tests", ".cache", "fuzz"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
COMMAND_RE = re.compile(r"\b([A-Za-z_][A-Za-z0-9_]*)\s*\(", re.M)
SCOPES = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE", "LINK_INTERFACE_LIBRARIES"}


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] if not line.lstrip().startswith("#") else ""
                     for line in text.splitlines())


def commands(text):
    """(name, [args]) of every command call of a CMake file."""
    text = strip_comments(text)
    pos = 0
    while True:
        m = COMMAND_RE.search(text, pos)
        if not m:
            return
        depth, i = 1, m.end()
        while i < len(text) and depth:
            if text[i] == "(":
                depth += 1
            elif text[i] == ")":
                depth -= 1
            i += 1
        body = text[m.end():i - 1]
        yield m.group(1).lower(), re.findall(r'"[^"]*"|[^\s()]+', body)
        pos = i


class Tree:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.folder_of = {}     # library -> folder (relative, "" for the top)
        self.library_at = {}    # folder -> library
        self.links = {}         # library -> [(dependency, scope)]
        self.errors = []

    def read_cmake(self):
        programs = {}
        for dirpath, dirnames, filenames in os.walk(self.root):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build"))
            if "CMakeLists.txt" not in filenames:
                continue
            folder = os.path.relpath(dirpath, self.root)
            folder = "" if folder == "." else folder
            path = os.path.join(dirpath, "CMakeLists.txt")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for name, args in commands(text):
                if name in ("add_library", "jex_add_library") and args:
                    target = args[0]
                    if "IMPORTED" in args or "ALIAS" in args:
                        continue
                    if folder in self.library_at:
                        self.errors.append(
                            f"{path}: makes a second library '{target}' beside "
                            f"'{self.library_at[folder]}'; give it a folder of its own")
                        continue
                    self.library_at[folder] = target
                    self.folder_of[target] = folder
                    self.links.setdefault(target, [])
                elif name == "add_executable" and args and folder not in self.library_at:
                    # A program folder without a library (a tool, a fuzz
                    # target): checked against what the program links.
                    programs.setdefault(folder, args[0])
                    self.links.setdefault(args[0], [])
                elif name == "target_link_libraries" and args:
                    target, scope = args[0], "PUBLIC"
                    for a in args[1:]:
                        if a in SCOPES:
                            scope = "PRIVATE" if a in ("PRIVATE", "LINK_PRIVATE") else "PUBLIC"
                        elif not a.startswith("$") and "::" not in a and not a.startswith('"'):
                            self.links.setdefault(target, []).append((a, scope))
        for folder, program in programs.items():
            if folder not in self.library_at:
                self.library_at[folder] = program

    def library_of_path(self, rel):
        """The library owning a file given relative to the root, or None."""
        folder = os.path.dirname(rel)
        while True:
            if folder in self.library_at:
                return self.library_at[folder]
            if not folder:
                return None
            folder = os.path.dirname(folder)

    def deps(self, lib):
        return [(d, s) for d, s in self.links.get(lib, []) if d in self.folder_of]

    def allowed(self, lib):
        """lib, its direct links, and what those reach through PUBLIC links."""
        out = {lib}
        stack = [d for d, _ in self.deps(lib)]
        while stack:
            d = stack.pop()
            if d in out:
                continue
            out.add(d)
            stack.extend(dd for dd, s in self.deps(d) if s == "PUBLIC")
        return out

    def cycles(self):
        found, state = [], {}

        def visit(lib, path):
            state[lib] = 1
            for d, _ in self.deps(lib):
                if state.get(d) == 1:
                    found.append(path[path.index(d):] + [d] if d in path else [lib, d])
                elif d not in state:
                    visit(d, path + [d])
            state[lib] = 2

        for lib in sorted(self.folder_of):
            if lib not in state:
                visit(lib, [lib])
        return found

    def sources(self):
        for dirpath, dirnames, filenames in os.walk(self.root):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS and not d.startswith("build")
                                 and not d.startswith("."))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, name), self.root)

    def check_includes(self):
        top_folders = {p.split(os.sep)[0] for p in self.folder_of.values() if p}
        unknown = set()
        for rel in self.sources():
            lib = self.library_of_path(rel)
            if lib is None:
                folder = os.path.dirname(rel)
                if folder not in unknown:
                    unknown.add(folder)
                    self.errors.append(
                        f"{rel}: folder '{folder or '.'}' belongs to no library; make its library "
                        f"with jex_add_library() in {os.path.join(folder, 'CMakeLists.txt')}")
                continue
            allowed = self.allowed(lib)
            with open(os.path.join(self.root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE_RE.finditer(text):
                inc = m.group(1)
                line = text.count("\n", 0, m.start()) + 1
                beside = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
                if os.path.exists(os.path.join(self.root, beside)) and not inc.startswith(tuple(
                        t + "/" for t in top_folders)):
                    target_rel = beside  # written relative to the including file
                elif inc.split("/")[0] in top_folders or os.path.exists(os.path.join(self.root, inc)):
                    target_rel = os.path.normpath(inc)
                else:
                    continue  # not a header of this tree (a generated or system one)
                owner = self.library_of_path(target_rel)
                if owner is None:
                    self.errors.append(
                        f"{rel}:{line}: includes \"{inc}\" from folder '{os.path.dirname(target_rel)}' "
                        f"that belongs to no library")
                elif owner not in allowed:
                    self.errors.append(
                        f"{rel}:{line}: includes \"{inc}\" of library {owner}, which {lib} does not link "
                        f"(add it to target_link_libraries({lib} ...) if it really belongs below {lib})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
    parser.add_argument("--graph", action="store_true", help="print the libraries and their links")
    args = parser.parse_args()

    tree = Tree(args.root)
    tree.read_cmake()
    if args.graph:
        for lib in sorted(tree.folder_of):
            deps = ", ".join(f"{d} ({s.lower()})" for d, s in tree.deps(lib))
            print(f"{lib} [{tree.folder_of[lib] or '.'}]: {deps}")
    for cycle in tree.cycles():
        tree.errors.append("cycle in the declared library graph: " + " -> ".join(cycle))
    tree.check_includes()
    for e in tree.errors:
        print(e, file=sys.stderr)
    if tree.errors:
        print(f"include check: {len(tree.errors)} problem(s)", file=sys.stderr)
        return 1
    print(f"include check: {len(tree.folder_of)} libraries, no upward include, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
