#!/usr/bin/env python3
"""Checks the include rules of the tree; prints each breach and fails on any.

- A folder of bridge/ includes only the bridge/ folders above it in the
  README's layout block (the layers, bottom first), and its own.
- "platform/posix/..." is included only from a posix/ folder, and
  "platform/win/..." only from a win/ folder: one system's vocabulary is
  seen only by that system's build.

usage: check_includes.py [source root]
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
SOURCE_FOLDERS = ["bridge", "platform", "service", "mcp", "launcher", "tests", "fuzz", "bench"]
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def bridge_layers(readme: str) -> list[str]:
    """The bridge/ layers in the order the README's layout block lists them."""
    block = readme.split("## Layout", 1)[1].split("```")[1]
    layers = []
    inside = False
    for line in block.splitlines():
        if line.startswith("bridge/"):
            inside = True
        elif inside and re.match(r"^  (\w+)/", line):
            layers.append(re.match(r"^  (\w+)/", line).group(1))
        elif inside and re.match(r"^\S", line):
            break
    return layers


def breaches(path: pathlib.Path, layers: list[str]) -> list[str]:
    relative = path.relative_to(ROOT)
    folders = relative.parts[:-1]
    own_layer = None
    if len(relative.parts) > 2 and relative.parts[0] == "bridge" and relative.parts[1] in layers:
        own_layer = layers.index(relative.parts[1])
    found = []
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        target = match.group(1).split("/")
        where = f"{relative}:{number}: {match.group(1)}"
        if own_layer is not None and len(target) > 2 and target[0] == "bridge" and target[1] in layers:
            if layers.index(target[1]) > own_layer:
                found.append(f"{where}: bridge/{relative.parts[1]}/ includes the higher layer bridge/{target[1]}/")
        if len(target) > 2 and target[0] == "platform" and target[1] in ("posix", "win"):
            if target[1] not in folders:
                found.append(f"{where}: platform/{target[1]}/ is included outside a {target[1]}/ folder")
    return found


def main() -> int:
    layers = bridge_layers((ROOT / "README.md").read_text(encoding="utf-8"))
    if not layers:
        print("check_includes: no bridge/ layers in the README's layout block", file=sys.stderr)
        return 1
    found = []
    for folder in SOURCE_FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix in (".h", ".cc") and path.is_file():
                found += breaches(path, layers)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
