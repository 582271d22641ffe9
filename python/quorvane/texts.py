"""Texts a user gave (run, flight, zone, dispersion and problem names, messages from files), as
the tools show them: with every control character escaped, and in a figure as written, never
read as matplotlib's math text."""

import unicodedata


def printable(text):
    """Text for the terminal: every control character (an escape sequence's ESC, a newline, a
    tab) and line separator written as its Python escape, so that a name from a file cannot
    move the cursor, recolour the terminal or begin a line of its own."""
    return "".join(c.encode("unicode_escape").decode("ascii")
                   if unicodedata.category(c) in ("Cc", "Zl", "Zp") else c for c in str(text))


def plain(text):
    """Text that matplotlib draws as written: each "$" escaped, so that "$x^^2$" is no math
    text to parse (and fail on) but those six characters; control characters (which no font
    draws) escaped as for the terminal."""
    return printable(text).replace("$", r"\$")
