"""Values read from the JSON files users write (campaign and problem files): what counts as a
number, the JSON parser's hook that refuses NaN and Infinity, key paths into a parameter file
(with the keys the simulator's loader reads there and their defaults) and the stages it flies."""

import contextlib
import json
import math
import re
import sys
import warnings

from ._program import GRAVITY_MODELS, STAGE_KEYS, TOP_LEVEL_KEYS

STAGE_KEY = re.compile(r"stage[1-9][0-9]*")
GRAVITY_MODEL_KEY = ("calculate condition", "gravity model(str)")
# The gravity a run flies without the key (docs/gravity.md), and the texts of keys that choose
# one of a few, by their key path from the top of a parameter file.
DEFAULT_GRAVITY_MODEL = TOP_LEVEL_KEYS[GRAVITY_MODEL_KEY[:1]][GRAVITY_MODEL_KEY[1]]
TEXT_CHOICES = {GRAVITY_MODEL_KEY: GRAVITY_MODELS}


def is_number(value):
    """A finite JSON number (a boolean is not one)."""
    return (isinstance(value, (int, float)) and not isinstance(value, bool)
            and math.isfinite(value))


def reject_constant(name):
    """json.loads(..., parse_constant=reject_constant): NaN and Infinity are not numbers."""
    raise ValueError(f"{name} is not a JSON number")


class DuplicateKeyWarning(UserWarning):
    """A key given twice in one object of a file; the last one is read, as the simulator does."""


def parse_json(text, where):
    """The document of a JSON text (NaN and Infinity refused); each key given more than once in
    one object warns with a DuplicateKeyWarning naming `where` and the key."""
    repeated = []

    def pairs(items):
        seen = set()
        for key, _ in items:
            if key in seen:
                repeated.append(key)
            seen.add(key)
        return dict(items)
    document = json.loads(text, parse_constant=reject_constant, object_pairs_hook=pairs)
    for key in dict.fromkeys(repeated):
        warnings.warn(f"{where}: key {json.dumps(key, ensure_ascii=False)} is given more than "
                      f"once; the last one is read", DuplicateKeyWarning, stacklevel=2)
    return document


@contextlib.contextmanager
def file_warnings(strict, error_class):
    """For a command: inside, a DuplicateKeyWarning is one "warning: ..." line on standard
    error, or with strict an error_class ending the command."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", DuplicateKeyWarning)
        yield
    for warning in caught:
        if not issubclass(warning.category, DuplicateKeyWarning):
            warnings.warn_explicit(warning.message, warning.category, warning.filename,
                                   warning.lineno)
        elif strict:
            raise error_class(f"{warning.message} (an error with --strict)")
        else:
            print(f"warning: {warning.message}", file=sys.stderr)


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


def known_keys(group):
    """{key: default or None} of the keys the loader reads in the group at the object keys
    `group` of a parameter file (() for the top level, ("stage2", "thrust") for a stage's
    group, ("stage2", "parachutes", 0) for a parachute), or None where it reads no such
    group."""
    # The objects of an array of objects (the parachutes) share the keys of its group.
    group = tuple(key for key in group if not isinstance(key, int))
    if group and isinstance(group[0], str) and STAGE_KEY.fullmatch(group[0]):
        return STAGE_KEYS.get(group[1:])
    return TOP_LEVEL_KEYS.get(group)


def with_default(parameters, path):
    """Follows a key path through a parameter document as `follow` does; where the file omits
    the last key and the loader reads it there with a default, that key is added to the
    document with its default first."""
    node, failure = follow(parameters, path)
    if failure is not None and failure == (len(path) - 1, "key"):
        default = (known_keys(path[:-1]) or {}).get(path[-1])
        if default is not None:
            node[path[-1]] = default
            return default, None
    return node, failure


def keys_there(node, group):
    """The keys of an object of a parameter document at the object keys `group` and those the
    loader reads there, for a message: '"a", "b"'."""
    keys = set(node) if isinstance(node, dict) else set()
    if all(isinstance(key, str) for key in group):
        keys |= set(known_keys(group) or {})
    return ", ".join(f'"{key}"' for key in sorted(keys))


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


def table_file_keys(parameters):
    """The keys of a parameter document that name table files, as the simulator reads them:
    (key path, file name, whether its flag switches the table on) for each "... file name(str)"
    key with its "... file exist?(bool)" flag, and each "... file(str)" key of the neutrality
    group with its "considering neutrality?(bool)"."""
    def visit(node, path):
        for key, value in node.items():
            if isinstance(value, dict):
                yield from visit(value, path + [key])
            elif isinstance(value, str) and key.endswith("file name(str)"):
                flag = node.get(key[:-len("file name(str)")] + "file exist?(bool)")
                yield path + [key], value, flag is True
            elif isinstance(value, str) and key.endswith("file(str)"):
                yield path + [key], value, node.get("considering neutrality?(bool)") is True

    yield from visit(parameters, [])
