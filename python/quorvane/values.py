"""Values read from the JSON files users write (campaign and problem files): what counts as a
number, the JSON parser's hook that refuses NaN and Infinity, key paths into a parameter file
and the stages it flies."""

import math


def is_number(value):
    """A finite JSON number (a boolean is not one)."""
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


def reject_constant(name):
    """json.loads(..., parse_constant=reject_constant): NaN and Infinity are not numbers."""
    raise ValueError(f"{name} is not a JSON number")


def follow(document, path):
    """Follows a key path (object keys and array indices) through a parsed JSON document:
    (the value there, None), or, at the first key that cannot be followed, (the node it was to
    be taken from, (its depth, "object" | "key" | "array" | "index")): no object there, no such
    key, no array there, an index outside the array."""
    node = document
    for depth, key in enumerate(path):
        if isinstance(key, str):
            if not isinstance(node, dict):
                return node, (depth, "object")
            if key not in node:
                return node, (depth, "key")
        else:
            if not isinstance(node, list):
                return node, (depth, "array")
            if not 0 <= key < len(node):
                return node, (depth, "index")
        node = node[key]
    return node, None


def stages_flown(parameters):
    """The stages a parameter document flies, as the simulator reads them: "stage1" on, while
    each says a stage follows it; (stage number, whether a stage follows, whether it jettisons a
    dumping product) for each."""
    number = 1
    while isinstance(parameters.get(f"stage{number}"), dict):
        stage = parameters[f"stage{number}"]
        following, dump = stage.get("stage", {}), stage.get("dumping product", {})
        follows = isinstance(following, dict) and following.get(
            "following stage exist?(bool)") is True
        dumps = isinstance(dump, dict) and dump.get("dumping product exist?(bool)") is True
        yield number, follows, dumps
        if not follows:
            return
        number += 1
