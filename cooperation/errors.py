"""The errors whose messages are meant for the user: they end a command with one line."""

class ScoreFileError(Exception):
    """Input the chart cannot be drawn from; the message is meant for the user."""


class SweepError(Exception):
    """What stops the sweep; the message is meant for the user."""
