"""The sweep's progress line on standard error, and the messages written above it."""

from .console import write_text


SWEEP = "sweep.py"  # the sweep's messages begin with its entry script's name


class Progress:
    """The progress line on standard error, at a terminal only; messages go above it."""

    def __init__(self, stream):
        self.stream = stream
        self.live = stream is not None and hasattr(stream, "isatty") and stream.isatty()
        self.shown = False

    def show(self, text):
        if self.live:
            self._write(f"\r\x1b[K{text}")
            self.shown = True

    def say(self, text):
        """A line of its own, above the progress line."""
        if self.stream is None:
            return
        self.clear()
        self._write(f"{SWEEP}: {text}\n")

    def clear(self):
        if self.shown:
            self._write("\r\x1b[K")
            self.shown = False

    def failure(self):
        """What a command that could not write its standard output says; returns exit status 1."""
        self.say("standard output cannot be written")
        return 1

    def _write(self, text):
        write_text(self.stream, text)


def duration(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 else \
        f"{seconds // 60}:{seconds % 60:02d}"
