#!/usr/bin/env python3
"""Prints why each test ctest skipped was skipped, read from the JUnit file ctest wrote
(ctest --output-junit FILE): a line "Skipped NAME: REASON" for each, after a blank line,
and nothing when none was skipped. test.sh runs it after ctest, whose summary names the
skipped tests but not their reasons.

Usage: scripts/skip-reasons.py JUNIT_FILE
"""
import re
import sys
import xml.etree.ElementTree as ElementTree

# GTEST_SKIP() << "why" prints "file:line: Skipped", then the message's lines, then GoogleTest's
# next bracketed marker ("[  SKIPPED ] Suite.Name (0 ms)").
SKIP_LINE = re.compile(r".*: Skipped$")
MARKER = re.compile(r"^\[[ A-Z=-]{10}\]")
NO_REASON = "no reason given in its output"


def reasons(output):
    """The reasons of the GoogleTest skips in a test's output, each one's lines joined."""
    found, current = [], None
    for line in output.splitlines():
        if current is not None and MARKER.match(line):
            found.append(" ".join(current))
            current = None
        if SKIP_LINE.match(line):
            current = []
        elif current is not None and line.strip():
            current.append(line.strip())
    if current is not None:
        found.append(" ".join(current))
    return [reason for reason in found if reason]


def skipped(junit):
    """(name, reason) of each test ctest skipped. A test it could not start (required files
    missing, a fixture failed) also has a <skipped> element, but ctest counts it as failed and
    says why itself; its own skips are the SKIP_REGULAR_EXPRESSION and SKIP_RETURN_CODE ones."""
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        mark = case.find("skipped")
        if mark is None or not mark.get("message", "").startswith("SKIP_"):
            continue
        output = case.findtext("system-out") or ""
        yield case.get("name", "?"), "; ".join(reasons(output)) or NO_REASON


def main(arguments):
    if len(arguments) != 1:
        print("usage: skip-reasons.py JUNIT_FILE", file=sys.stderr)
        return 2
    try:
        lines = [f"Skipped {name}: {reason}" for name, reason in skipped(arguments[0])]
    except (OSError, ElementTree.ParseError) as error:
        print(f"skip-reasons.py: cannot read the skipped tests' reasons from {arguments[0]}: {error}",
              file=sys.stderr)
        return 1
    if lines:
        print()
        print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
