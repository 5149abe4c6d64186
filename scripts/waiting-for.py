#!/usr/bin/env python3
"""Passes ctest's output through as it comes, and where it falls silent for a while (the last,
longest tests still running, as on a machine of 2 cores) says which tests it is waiting for:
those whose "Start" line ctest has printed and whose result line it has not.

Usage: ctest ... | python3 scripts/waiting-for.py [SECONDS]   (default 15)
"""

import os
import re
import select
import sys

STARTED = re.compile(rb"^\s*Start\s+(\d+): (.*?)\s*$")
FINISHED = re.compile(rb"^\s*\d+/\d+ Test\s+#(\d+): ")


def main():
    quiet = float(sys.argv[1]) if len(sys.argv) > 1 else 15.0
    source, out = sys.stdin.buffer.raw, sys.stdout.buffer
    running, pending, said = {}, b"", False
    while True:
        ready, _, _ = select.select([source], [], [], quiet)
        if not ready:
            if running and not said:
                names = list(running.values())
                shown = ", ".join(name.decode("utf-8", "replace") for name in names[:4])
                more = f" and {len(names) - 4} more" if len(names) > 4 else ""
                out.write(f"(still running, and waited for: {shown}{more})\n".encode())
                out.flush()
                said = True  # once a silence: the next result line ends it
            continue
        block = os.read(source.fileno(), 1 << 16)
        if not block:
            break
        out.write(block)
        out.flush()
        pending += block
        *lines, pending = pending.split(b"\n")
        for line in lines:
            started, finished = STARTED.match(line), FINISHED.match(line)
            if started:
                running[started.group(1)] = started.group(2)
            elif finished:
                running.pop(finished.group(1), None)
                said = False
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
    except BrokenPipeError:
        # Whoever read it stopped early: nothing to tell them.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(1)
