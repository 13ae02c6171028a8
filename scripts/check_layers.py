#!/usr/bin/python3
"""Checks that the layers of src/ depend in one direction only.

The top-level CMakeLists.txt adds the directories of src/ in layer order, generic
layers first (`foreach(dir util logging ...)`). A file in one of them may include
headers of its own directory and of directories listed before it, never of one listed
after it. Directories of src/ that the list does not name are reported and not checked.

Usage (from anywhere): /usr/bin/python3 scripts/check_layers.py [SOURCE_ROOT]
Exit status 0 when every include points down or sideways within a directory, 1 otherwise.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.M)
LAYERS = re.compile(r"foreach\(dir\s+([^)]*)\)\s*\n\s*add_subdirectory\(src/\$\{dir\}\)")


def layer_order(root: pathlib.Path) -> list[str]:
    match = LAYERS.search((root / "CMakeLists.txt").read_text(encoding="utf-8"))
    if not match:
        raise SystemExit("check_layers: no `foreach(dir ...) add_subdirectory(src/${dir})` in CMakeLists.txt")
    return match[1].split()


def violations(root: pathlib.Path, order: list[str]) -> list[str]:
    rank = {name: i for i, name in enumerate(order)}
    found = []
    for directory in order:
        for path in sorted((root / "src" / directory).rglob("*")):
            if path.suffix not in (".h", ".cc") or not path.is_file():
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if target in rank and rank[target] > rank[directory]:
                    found.append(f"{path.relative_to(root)} includes {target}/, a layer above {directory}/")
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    order = layer_order(root)
    unlisted = sorted(p.name for p in (root / "src").iterdir() if p.is_dir() and p.name not in order)
    if unlisted:
        print(f"check_layers: not in the layer list, not checked: {', '.join(unlisted)}")
    found = violations(root, order)
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
