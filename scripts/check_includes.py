#!/usr/bin/env python3
"""Checks the include rules of the tree; prints each breach and fails on any.

- A folder of bridge/ includes only the bridge/ folders above it in the
  README's layout block (the layers, bottom first), and its own.
- A path through a posix/ folder ("platform/posix/...", "support/posix/...")
  is included only from a posix/ folder, and one through a win/ folder only
  from a win/ folder: one system's code is seen only by that system's build.
- Outside posix/ and win/ folders, an include in angle brackets of a ".h"
  header names a library's header (LIBRARY_HEADERS), never the system's
  (<unistd.h>, <windows.h>), and no #if tests a system's macro (_WIN32,
  __linux__, ...): code there is the same on both systems.

Lines continued with a backslash are read joined, as the compiler reads
them; a breach is reported at the line of the file that holds it.

usage: check_includes.py [source root]
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
SOURCE_FOLDERS = ["bridge", "platform", "service", "mcp", "launcher", "tests", "fuzz", "bench"]
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CONDITION = re.compile(r"^\s*#\s*(?:if|ifdef|ifndef|elif|elifdef|elifndef)\b(.*)")
SYSTEM_MACRO = re.compile(r"\b(_WIN32|_WIN64|__MINGW32__|_MSC_VER|__linux__|__unix__|__APPLE__)\b")
SYSTEM_FOLDERS = ("posix", "win")
# The libraries whose ".h" headers any code may include, as the first part of
# the included path: libsodium, GoogleTest and GoogleMock, Google Benchmark,
# and ICU (unicode/).
LIBRARY_HEADERS = ("sodium.h", "sodium", "gtest", "gmock", "benchmark", "unicode")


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


def logical_lines(text: str):
    """The lines of `text` as the preprocessor reads them: a line ending in a
    backslash (blanks after it allowed, as g++ allows them) goes on with the
    next, so "#if defined(A) || \\" and "defined(_WIN32)" are one condition.
    Yields each joined line with a function that gives, for an offset in it,
    the number of the file's line that holds it."""
    physical = text.split("\n")
    number = 0
    while number < len(physical):
        pieces, starts = [], []
        length = 0
        while True:
            line = physical[number].removesuffix("\r")
            number += 1
            kept = line.rstrip(" \t")
            continued = kept.endswith("\\") and number < len(physical)
            piece = kept[:-1] if continued else line
            starts.append((length, number))
            pieces.append(piece)
            length += len(piece)
            if not continued:
                break

        def line_at(offset: int, starts=starts) -> int:
            return max(n for start, n in starts if start <= offset)

        yield "".join(pieces), line_at


def breaches(path: pathlib.Path, layers: list[str]) -> list[str]:
    relative = path.relative_to(ROOT)
    folders = relative.parts[:-1]
    in_system_folder = any(folder in SYSTEM_FOLDERS for folder in folders)
    own_layer = None
    if len(relative.parts) > 2 and relative.parts[0] == "bridge" and relative.parts[1] in layers:
        own_layer = layers.index(relative.parts[1])
    found = []
    for line, line_at in logical_lines(path.read_text(encoding="utf-8")):
        condition = CONDITION.match(line)
        if condition and not in_system_folder:
            macro = SYSTEM_MACRO.search(line, condition.start(1))
            if macro:
                found.append(f"{relative}:{line_at(macro.start())}: {' '.join(line.split())}: "
                             f"{macro.group(1)} is tested outside a posix/ or win/ folder")
        match = INCLUDE.match(line)
        if not match:
            continue
        bracket, included = match.group(1), match.group(2)
        target = included.split("/")
        where = f"{relative}:{line_at(match.start(2))}: {included}"
        if own_layer is not None and len(target) > 2 and target[0] == "bridge" and target[1] in layers:
            if layers.index(target[1]) > own_layer:
                found.append(f"{where}: bridge/{relative.parts[1]}/ includes the higher layer bridge/{target[1]}/")
        for system in SYSTEM_FOLDERS:
            if system in target[:-1] and system not in folders:
                found.append(f"{where}: a {system}/ folder is included outside a {system}/ folder")
        if (bracket == "<" and included.endswith(".h") and target[0] not in LIBRARY_HEADERS
                and not in_system_folder):
            found.append(f"{where}: a system header is included outside a posix/ or win/ folder")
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
