"""The error the package raises for a failure its commands report in one line (command.entry):
defined here, below every reader and model that raises it."""


class CommandError(Exception):
    """An error a command reports in one line, naming what failed, with exit status 1."""
