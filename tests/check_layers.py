#!/usr/bin/env python3
"""Fails when a file includes a header from a layer above its own.

The layers, lowest first, are the folders of docs/architecture.md. Sources, tests and
benchmarks of a layer (`X/`, `tests/X/`, `bench/X/`) may include headers of their own layer and
of the layers below it. The libraries' link order catches a call into a layer above; this
catches what the linker cannot see: a type, an inline function or a constant from above.
"""
import pathlib
import re
import sys

LAYERS = ["base", "http", "bridge", "proxy", "commands", "shell", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.MULTILINE)


def layer_of(path: pathlib.Path, root: pathlib.Path):
    parts = path.relative_to(root).parts
    if parts[0] in ("tests", "bench") and len(parts) > 2:
        parts = parts[1:]
    return parts[0] if parts[0] in LAYERS else None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or "build" in path.relative_to(root).parts:
            continue
        layer = layer_of(path, root)
        if layer is None:
            continue
        rank = LAYERS.index(layer)
        for included in INCLUDE.findall(path.read_text(errors="replace")):
            if included in LAYERS and LAYERS.index(included) > rank:
                problems.append(f"{path.relative_to(root)}: {layer}/ includes {included}/")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
