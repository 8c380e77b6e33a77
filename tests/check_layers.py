#!/usr/bin/env python3
"""Fails when a file includes a header from a layer above its own.

The layers, lowest first, are the folders of docs/architecture.md. Sources, tests and
benchmarks of a layer (`X/`, `tests/X/`, `bench/X/`) may include headers of their own layer and
of the layers below it. The libraries' link order catches a call into a layer above; this
catches what the linker cannot see: a type, an inline function or a constant from above.

The tests' shared helpers (`tests/support/`) belong to no layer of their own: each sits at the
highest layer it includes, directly or through another helper, and a test or benchmark may
include only helpers at its layer or below.
"""
import pathlib
import re
import sys

LAYERS = ["base", "http", "bridge", "proxy", "commands", "shell", "app"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"', re.MULTILINE)


def layer_of(path: pathlib.Path, root: pathlib.Path):
    parts = path.relative_to(root).parts
    if parts[0] in ("tests", "bench") and len(parts) > 2:
        parts = parts[1:]
    return parts[0] if parts[0] in LAYERS else None


def support_layers(root: pathlib.Path):
    """The rank of each helper in tests/support: the highest layer it reaches (-1: none)."""
    folder = root / "tests" / "support"
    includes = {path.name: INCLUDE.findall(path.read_text(errors="replace"))
                for path in folder.glob("*.h")}
    ranks = {}

    def rank(name, seen=()):
        if name in ranks:
            return ranks[name]
        found = -1
        for top, rest in includes.get(name, []):
            if top in LAYERS:
                found = max(found, LAYERS.index(top))
            elif top == "support" and rest not in seen:
                found = max(found, rank(rest, seen + (name,)))
        ranks[name] = found
        return found

    for name in includes:
        rank(name)
    return ranks


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    helpers = support_layers(root)
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".h", ".cpp") or "build" in path.relative_to(root).parts:
            continue
        layer = layer_of(path, root)
        if layer is None:
            continue
        rank = LAYERS.index(layer)
        for top, rest in INCLUDE.findall(path.read_text(errors="replace")):
            if top in LAYERS and LAYERS.index(top) > rank:
                problems.append(f"{path.relative_to(root)}: {layer}/ includes {top}/")
            elif top == "support":
                if rest not in helpers:
                    problems.append(f"{path.relative_to(root)}: no helper support/{rest}")
                elif helpers[rest] > rank:
                    problems.append(f"{path.relative_to(root)}: {layer}/ includes support/{rest}, "
                                    f"which reaches {LAYERS[helpers[rest]]}/")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
