#!/usr/bin/python3
"""Checks that the layers of src/ depend in one direction only.

The top-level CMakeLists.txt names the directories of src/ in two lists, each in layer
order: the generic layers (`set(CONNTALLY_GENERIC_LAYERS ...)`), which know nothing of
this daemon, then the daemon layers (`set(CONNTALLY_DAEMON_LAYERS ...)`). A file may
include headers of its own directory and of directories listed before it, never of one
listed after it; and a file of a generic layer includes no daemon layer at all, wherever
the lists place it. Directories of src/ that neither list names are reported and not
checked.

Usage (from anywhere): /usr/bin/python3 scripts/check_layers.py [SOURCE_ROOT]
Exit status 0 when every include points down or sideways within a directory, 1 otherwise.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/', re.M)
LIST = r"set\({}\s+([^)]*)\)"


def layer_lists(root: pathlib.Path) -> tuple[list[str], list[str]]:
    """The generic and the daemon layers, each in layer order."""
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    lists = []
    for name in ("CONNTALLY_GENERIC_LAYERS", "CONNTALLY_DAEMON_LAYERS"):
        match = re.search(LIST.format(name), text)
        if not match:
            raise SystemExit(f"check_layers: no `set({name} ...)` in CMakeLists.txt")
        lists.append(match[1].split())
    generic, daemon = lists
    both = sorted(set(generic) & set(daemon))
    if both:
        raise SystemExit(f"check_layers: both generic and daemon layers: {', '.join(both)}")
    return generic, daemon


def violations(root: pathlib.Path, generic: list[str], daemon: list[str]) -> list[str]:
    order = generic + daemon
    rank = {name: i for i, name in enumerate(order)}
    found = []
    for directory in order:
        for path in sorted((root / "src" / directory).rglob("*")):
            if path.suffix not in (".h", ".cc") or not path.is_file():
                continue
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                if directory in generic and target in daemon:
                    found.append(f"{path.relative_to(root)} includes {target}/, a daemon layer, "
                                 f"from the generic layer {directory}/")
                elif target in rank and rank[target] > rank[directory]:
                    found.append(f"{path.relative_to(root)} includes {target}/, a layer above {directory}/")
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    generic, daemon = layer_lists(root)
    unlisted = sorted(p.name for p in (root / "src").iterdir() if p.is_dir() and p.name not in generic + daemon)
    if unlisted:
        print(f"check_layers: not in the layer lists, not checked: {', '.join(unlisted)}")
    found = violations(root, generic, daemon)
    for line in found:
        print(line, file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
