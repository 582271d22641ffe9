"""The error the package raises for a failure its commands report in one line (command.entry),
and the warnings they print as the simulator prints its own: defined here, below every reader
and model that raises them."""


class CommandError(Exception):
    """An error a command reports in one line, naming what failed, with exit status 1."""


class PlainWarning(UserWarning):
    """A warning whose text is a whole line of its own ("warning: ..."): a command prints that
    line alone on standard error, without the place in the package that raised it."""
