#!/usr/bin/env python3
"""Checks that the source folders only point down the layers.

Every `#include "X/..."` of a file under src/ must name a folder at or below the file's
own layer, and no library but the driver's may refer to a function that ends the
process (exit, _exit, quick_exit, exitQEX). With a build directory as argument the second
check runs over the built libraries (nm -C -u); without one only the includes are
checked.
"""
import os
import re
import subprocess
import sys

# The layers from the bottom; folders on one line share a layer.
LAYERS = [
    ["base"],
    ["platform"],
    ["crypto", "compress"],
    ["env"],
    ["keys"],
    ["trust"],
    ["message"],
    ["armor"],
    ["keycmd"],
    ["driver"],
]
LEVEL = {folder: i for i, names in enumerate(LAYERS) for folder in names}
ENDERS = re.compile(r"^\s*U (exit|_exit|_Exit|quick_exit|qex::exitQEX\(.*\))$")


def check_includes(src):
    bad = []
    for root, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            if "/" not in rel:
                continue  # main.cpp sits above every layer
            mine = LEVEL.get(rel.split("/")[0])
            if mine is None:
                bad.append(f"{rel}: folder is not a known layer")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"/]+)/', line)
                    if not m:
                        continue
                    theirs = LEVEL.get(m.group(1))
                    if theirs is None or theirs > mine:
                        bad.append(f"{rel}:{n}: includes {m.group(1)}/ from a layer above")
    return bad


def check_exits(build):
    bad = []
    for layer in LEVEL:
        if layer == "driver":
            continue
        lib = os.path.join(build, "src", layer, f"libqex_{layer}.a")
        if not os.path.exists(lib):
            continue
        out = subprocess.run(["nm", "-C", "-u", lib], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if ENDERS.match(line):
                bad.append(f"libqex_{layer}.a refers to {line.split()[-1]}")
    return bad


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bad = check_includes(os.path.join(top, "src"))
    if len(sys.argv) > 1:
        bad += check_exits(sys.argv[1])
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} layering fault(s)")
        return 1
    print("layers: every include and every library points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
