#!/usr/bin/python3
"""Checks the layer map of docs/ARCHITECTURE.md against the code.

Every `#include "<folder>/..."` in src/, addons/ and tools/ must name the including folder itself
or a folder its row allows; a row may narrow a folder to some headers ("server (Engines.h)").
Each row may use only rows above it, every folder of the tree has a row, and a row marked
"(planned ...)" names a folder that does not exist yet. All include paths are rooted at src/ and
the repository root, so the compiler alone cannot see a crossing that needs no linking.

Usage: check_layers.py <source tree>; prints one line per violation and exits 1 if any.
"""

import pathlib
import re
import sys

TOP_FOLDERS = ("src", "addons", "tools")
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".ipp", ".inc"}
ROW = re.compile(r"^(?P<folder>(?:src|addons|tools)/[a-z0-9_]+)\s*(?:->\s*(?P<deps>.*?))?"
                 r"(?:\s{2,}\((?P<note>[^()]*)\))?\s*$")
DEP = re.compile(r"([a-z0-9_]+)(?:\s*\(([^)]*)\))?")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


class Row:
    def __init__(self, folder, deps_text, note, line):
        self.folder = folder
        self.deps_text = (deps_text or "").strip()
        self.planned = (note or "").startswith("planned")
        self.line = line
        self.allowed = {}  # folder -> set of allowed header names, or None for any


def read_table(doc):
    """The rows of the first code block after the dependencies heading, in order."""
    text = doc.read_text(encoding="utf-8")
    start = text.index("## Subsystems and dependencies")
    block = text[text.index("```", start) + 3:]
    block = block[block.index("\n") + 1:block.index("```")]
    rows = []
    for number, line in enumerate(block.splitlines(), 1):
        if not line.strip():
            continue
        match = ROW.match(line)
        if not match:
            raise SystemExit(f"{doc}: cannot read the layer row {line!r}")
        rows.append(Row(match["folder"], match["deps"], match["note"], number))
    return rows


def resolve(rows):
    """Fills each row's allowed folders; answers the problems of the table itself."""
    problems = []
    by_name = {}
    for row in rows:
        name = row.folder.split("/", 1)[1]
        if name in by_name:
            problems.append(f"layer table: two rows are called {name!r}")
        by_name[name] = row
    seen = []
    for row in rows:
        if row.deps_text == "everything above":
            row.allowed = {above.folder: None for above in seen}
        else:
            for name, headers in DEP.findall(row.deps_text):
                dep = by_name.get(name)
                if dep is None:
                    problems.append(f"layer table: {row.folder} uses unknown folder {name!r}")
                elif dep not in seen:
                    problems.append(f"layer table: {row.folder} uses {dep.folder}, "
                                    "which is not listed above it")
                else:
                    narrowed = {h.strip() for h in headers.split(",")} if headers else None
                    row.allowed[dep.folder] = narrowed
        seen.append(row)
    return problems


def include_target(path):
    """The folder an include path points into, and the header's path inside it."""
    parts = path.split("/")
    if len(parts) < 2:
        return None, path
    if parts[0] in ("addons", "tools"):
        return "/".join(parts[:2]), "/".join(parts[2:])
    return "src/" + parts[0], "/".join(parts[1:])


def check(root):
    rows = read_table(root / "docs" / "ARCHITECTURE.md")
    problems = resolve(rows)
    by_folder = {row.folder: row for row in rows}
    folders = sorted(f"{top}/{d.name}" for top in TOP_FOLDERS if (root / top).is_dir()
                     for d in (root / top).iterdir() if d.is_dir())
    for folder in folders:
        row = by_folder.get(folder)
        if row is None:
            problems.append(f"layer table: {folder} has no row")
        elif row.planned:
            problems.append(f"layer table: {folder} exists but its row says planned")
    for row in rows:
        if not row.planned and not (root / row.folder).is_dir():
            problems.append(f"layer table: {row.folder} does not exist (mark it planned)")

    for folder in folders:
        row = by_folder.get(folder)
        if row is None:
            continue
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in SOURCE_SUFFIXES or not source.is_file():
                continue
            lines = source.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target, header = include_target(match[1])
                if target is None or target == folder:
                    continue
                where = f"{source.relative_to(root)}:{number}"
                if target not in by_folder:
                    problems.append(f"{where}: includes {match[1]!r} from no folder of the table")
                elif target not in row.allowed:
                    problems.append(f"{where}: {folder} may not include {match[1]} "
                                    f"({folder} -> {row.deps_text or 'nothing of ours'})")
                elif row.allowed[target] is not None and header not in row.allowed[target]:
                    only = ", ".join(sorted(row.allowed[target]))
                    problems.append(f"{where}: {folder} may include only {only} of {target}, "
                                    f"not {match[1]}")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = check(root)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} layer violation(s); see docs/ARCHITECTURE.md")
        return 1
    print("layer map holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
