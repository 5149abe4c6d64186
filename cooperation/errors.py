"""The errors whose messages are meant for the user: they end a command with one line."""

class InputError(Exception):
    """Input a command cannot use (a score file, a model file, a manifest, the environment, a
    chart's name); the message is meant for the user."""


class SweepError(Exception):
    """What stops the sweep; the message is meant for the user."""
