"""Values read from the JSON files users write (campaign and problem files): what counts as a
number, and the JSON parser's hook that refuses NaN and Infinity."""

import math


def is_number(value):
    """A finite JSON number (a boolean is not one)."""
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


def reject_constant(name):
    """json.loads(..., parse_constant=reject_constant): NaN and Infinity are not numbers."""
    raise ValueError(f"{name} is not a JSON number")
