"""Header tables as the simulator reads them (docs/parameters.md § 6): a first line of column
names, then comma-separated numbers, one row a line; blank lines are skipped."""

import pathlib
from dataclasses import dataclass

import numpy as np

from . import files
from .values import is_number


class TableFileError(Exception):
    """A table file that cannot be read as a header table; the text names it."""


@dataclass
class HeaderTable:
    header: list  # the column names, in file order
    rows: np.ndarray  # rows x columns

    def column(self, name):
        """The values of a named column (a copy)."""
        return self.rows[:, self.header.index(name)].copy()

    def text(self, columns=None):
        """The table as a file holds it, with `columns` ({name: values}) in place of its own;
        numbers in shortest round-trip form, so that the simulator reads back the same."""
        rows = self.rows.copy()
        for name, values in (columns or {}).items():
            rows[:, self.header.index(name)] = values
        lines = [",".join(self.header)]
        lines += [",".join(repr(float(x)) for x in row) for row in rows]
        return "\n".join(lines) + "\n"


def read_table(path):
    """The header table of a file."""
    path = pathlib.Path(path)
    try:
        lines = [line for line in files.read_text(path, encoding="utf-8-sig").splitlines()
                 if line.strip()]
    except (OSError, UnicodeDecodeError) as error:
        raise TableFileError(f"{path}: cannot read the table: {error}") from None
    if len(lines) < 2:
        raise TableFileError(f"{path}: a header table needs its header line and a data line")
    header = [name.strip() for name in lines[0].split(",")]
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        cells = [cell.strip() for cell in line.split(",")]
        if len(cells) != len(header):
            raise TableFileError(f"{path}: line {number}: {len(cells)} cells, the header has "
                                 f"{len(header)}")
        try:
            values = [float(cell) if cell else 0.0 for cell in cells]
        except ValueError:
            raise TableFileError(f"{path}: line {number}: a cell is not a number") from None
        if not all(map(is_number, values)):
            raise TableFileError(f"{path}: line {number}: a cell is not a finite number")
        rows.append(values)
    return HeaderTable(header, np.array(rows))
