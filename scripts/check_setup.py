#!/usr/bin/env python3
"""Checks the set-up a new user and CI go through.

1. The README's quick start and .ci/run install packages through the one script,
   scripts/install-deps.sh, and neither keeps a package list of its own.
2. The README's command for the program alone configures with none of the packages that
   only the tests and benchmarks need: it is run with CMake told that those packages
   cannot be found.

Usage: check_setup.py SOURCE_DIR [CMAKE [GENERATOR]]
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

INSTALL_SCRIPT = "scripts/install-deps.sh"
PROGRAM_ONLY_FLAGS = "-DQEX_BUILD_TESTS=OFF -DQEX_BUILD_BENCH=OFF"
# What the tests and benchmarks look for; the program alone must configure without them.
TEST_ONLY_PACKAGES = ["GTest", "benchmark", "OpenSSL", "PkgConfig"]
# Commands that install packages: only the install script may run them.
INSTALLERS = re.compile(r"\b(apt-get|apt|dpkg)\s+(-\S+\s+)*install\b")


def quick_start_commands(readme):
    match = re.search(r"^## Quick start\n(.*?)^## ", readme, re.S | re.M)
    if not match:
        return None
    block = re.search(r"```sh\n(.*?)```", match.group(1), re.S)
    if not block:
        return None
    return [line for line in block.group(1).splitlines() if line.strip()]


def calls_install_script(command_line):
    first = command_line.split("&&")[0].strip()
    return first in (INSTALL_SCRIPT, "./" + INSTALL_SCRIPT)


def check_install_script(source, errors):
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    commands = quick_start_commands(readme)
    if not commands:
        errors.append("README.md: no sh block under '## Quick start'")
    elif not calls_install_script(commands[0]):
        errors.append("README.md: the quick start's first command does not begin with "
                      + INSTALL_SCRIPT)
    ci = open(os.path.join(source, ".ci", "run"), encoding="utf-8").read()
    ci_lines = [line.split("#")[0].strip() for line in ci.splitlines()]
    if not any(calls_install_script(line) for line in ci_lines if line):
        errors.append(".ci/run: does not call " + INSTALL_SCRIPT)
    # The quick start and CI install what the build needs only through the script (the
    # README may still tell how to install the package qex itself makes).
    for name, text in (("README.md", "\n".join(commands or [])), (".ci/run", ci)):
        if INSTALLERS.search(text):
            errors.append(name + ": installs packages itself instead of through "
                          + INSTALL_SCRIPT)
    if not os.access(os.path.join(source, INSTALL_SCRIPT), os.X_OK):
        errors.append(INSTALL_SCRIPT + ": missing or not executable")
    return readme


def program_only_command(readme):
    """The configure step of the README's command for the program alone, as arguments."""
    for code in re.findall(r"`([^`\n]+)`", readme):
        if PROGRAM_ONLY_FLAGS in code:
            configure = code.split("&&")[0].strip()
            words = shlex.split(configure)
            if words[:1] == ["cmake"] and "-S" in words and "-B" in words:
                return words
    return None


def check_program_only_configure(source, cmake, generator, readme, errors):
    words = program_only_command(readme)
    if words is None:
        errors.append("README.md: no `cmake -S . -B build " + PROGRAM_ONLY_FLAGS
                      + " ...` command for the program alone")
        return
    with tempfile.TemporaryDirectory(prefix="qex-setup-") as build:
        args = [cmake]
        rest = words[1:]
        i = 0
        while i < len(rest):
            if rest[i] == "-S":
                args += ["-S", source]
                i += 2
            elif rest[i] == "-B":
                args += ["-B", build]
                i += 2
            else:
                args.append(rest[i])
                i += 1
        if generator:
            args += ["-G", generator]
        args += ["-DCMAKE_DISABLE_FIND_PACKAGE_%s=ON" % p for p in TEST_ONLY_PACKAGES]
        result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                universal_newlines=True)
        if result.returncode != 0:
            errors.append("the program alone does not configure without "
                          + ", ".join(TEST_ONLY_PACKAGES) + ":\n" + result.stdout[-3000:])


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    source = os.path.abspath(sys.argv[1])
    cmake = sys.argv[2] if len(sys.argv) > 2 else "cmake"
    generator = sys.argv[3] if len(sys.argv) > 3 else ""
    errors = []
    readme = check_install_script(source, errors)
    check_program_only_configure(source, cmake, generator, readme, errors)
    for e in errors:
        print("set-up: " + e)
    if errors:
        return 1
    print("set-up: one install script; the program alone configures without the test packages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
