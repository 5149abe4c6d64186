"""The console: messages and summaries written to the streams given, which may fail or be
closed, and the command lines' arguments read and refused there too."""

import argparse
import os
import sys


class Console:
    """The streams the summary and the messages go to (None where a stream is closed), and the
    name of the command whose messages they are."""

    def __init__(self, stdout, stderr, name):
        self.stdout, self.stderr, self.name = stdout, stderr, name

    def report(self, message):
        """One line on standard error, where there is one to write to; returns exit status 1."""
        try:
            if self.stderr is not None:
                self.stderr.write(f"{self.name}: {message}\n")
                self.stderr.flush()
        except (OSError, ValueError):
            pass
        return 1

    def print_summary(self, lines):
        """Prints the summary; returns exit status 1, saying so once, when it cannot."""
        if self.stdout is None:
            return self.report("standard output is closed, so the summary was not printed")
        try:
            self.stdout.write("\n" + "\n".join(lines) + "\n")
            self.stdout.flush()
        except BrokenPipeError:
            # Whoever read the summary stopped early, as `| head` does: nothing to tell them.
            discard_output(self.stdout)
            return 1
        except (OSError, ValueError) as error:
            discard_output(self.stdout)
            return self.report(f"the summary could not be printed: {getattr(error, 'strerror', None) or error}")
        return 0


def discard_output(stream):
    """After a failed write, lets the interpreter's last flush of the stream succeed instead of
    ending in a message of its own."""
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())
    except (OSError, ValueError, AttributeError):
        pass


def positive_whole(text, what):
    """An option's whole number of what, at least 1; an argparse error otherwise."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of {what}, at least 1, found {text!r}")
    return value


class ArgumentParser(argparse.ArgumentParser):
    """Usage and errors go to the streams given, and exit with status 2 as argparse's do."""

    def __init__(self, out, err, **options):
        super().__init__(**options)
        self.streams = out, err

    def _print_message(self, message, file=None):
        if message:
            write_text(self.streams[1] if file is sys.stderr else self.streams[0], message)


def write_text(stream, text):
    """Writes text whole, to the stream's descriptor where it has one, checking every write (an
    unbuffered stream, as PYTHONUNBUFFERED gives, would drop the part a short write leaves); a name
    the file system gave as bytes that are no text goes out as those bytes, so that a printed
    command names the folder it means. False where it cannot be written, or the stream is closed
    (None)."""
    if stream is None:
        return False
    try:
        descriptor = stream.fileno()
    except (AttributeError, OSError, ValueError):
        descriptor = None
    try:
        if descriptor is None:
            stream.write(text)
            stream.flush()
            return True
        stream.flush()
        if any("\udc80" <= character <= "\udcff" for character in text):
            data = os.fsencode(text)
        else:
            data = text.encode(getattr(stream, "encoding", None) or "utf-8",
                               getattr(stream, "errors", None) or "strict")
        while data:
            data = data[os.write(descriptor, data):]
    except (OSError, ValueError):
        return False
    return True


def report(stream, name, message):
    """One line of the command named on the stream; returns exit status 1."""
    write_text(stream, f"{name}: {message}\n")
    return 1
