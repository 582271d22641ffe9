"""The parts of a page: escaped text, tables, figures inline as SVG, sections, and the document
with its styles. Nothing on a page is fetched: no script, font, image or style sheet outside the
file, so that it reads the same opened from a disk, a mail or a web server, without JavaScript.
"""

import html
import io
import os
import re
import traceback
from dataclasses import dataclass

import matplotlib

matplotlib.use("Agg")  # headless: files only, no display
import matplotlib.pyplot as plt  # noqa: E402

# Text as text (found by search, read by a screen reader) in the browser's own sans-serif; ids
# made from a fixed salt, so that a page drawn twice is the same file.
SVG_STYLE = {"svg.fonttype": "none", "svg.hashsalt": "quorvane", "font.family": "sans-serif"}

STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 70em; padding: 0 1em;
       color: #222; line-height: 1.4; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { font-size: 1.25em; border-bottom: 1px solid #ccc; margin-top: 1.8em; }
h3 { font-size: 1.05em; margin-bottom: 0.3em; }
table { border-collapse: collapse; margin: 0.4em 0 1em; font-size: 0.9em; }
th, td { padding: 0.15em 0.6em; border-bottom: 1px solid #e4e4e4; text-align: right;
         white-space: nowrap; }
th:first-child, td:first-child { text-align: left; }
table.facts th { text-align: left; font-weight: normal; color: #555; border-bottom: none; }
table.facts td { text-align: left; white-space: normal; }
table.text th, table.text td { text-align: left; }
.wide { overflow-x: auto; }
figure { margin: 1em 0 2em; }
figure svg { width: 100%; height: auto; max-width: 56em; display: block; }
figcaption { color: #555; font-size: 0.9em; }
.ok { color: #1b7f1b; font-weight: bold; }
.failed { color: #b00020; font-weight: bold; }
p.note { color: #555; }
"""


def text(value):
    """Any value as HTML text, escaped: names and messages come from the user's files."""
    return html.escape(str(value), quote=True)


@dataclass
class Section:
    """A part of a page under its own heading; body is HTML (built with the functions here)."""

    title: str
    body: str

    def html(self):
        return f"<section>\n<h2>{text(self.title)}</h2>\n{self.body}\n</section>"


def table(headers, rows, css_class=None):
    """An HTML table; headers: rows of header cells, rows: rows of cells, every cell text."""
    lines = [f'<div class="wide"><table{_class(css_class)}>']
    for header in headers:
        lines.append("<tr>" + "".join(f"<th>{text(cell)}</th>" for cell in header) + "</tr>")
    for row in rows:
        lines.append("<tr>" + "".join(f"<td>{text(cell)}</td>" for cell in row) + "</tr>")
    return "\n".join(lines + ["</table></div>"])


def facts(pairs, css=None, across=False):
    """A table of (what, value) pairs, one a row, or across: the names in one row and the values
    in the row below; css: {what: class} for values shown as a verdict."""
    css = css or {}
    values = [f"<td{_class(css.get(what))}>{text(value)}</td>" for what, value in pairs]
    if across:
        return ('<div class="wide"><table class="facts">\n<tr>' +
                "".join(f"<th>{text(what)}</th>" for what, _ in pairs) + "</tr>\n<tr>" +
                "".join(values) + "</tr>\n</table></div>")
    rows = [f"<tr><th>{text(what)}</th>{value}</tr>" for (what, _), value in zip(pairs, values)]
    return '<table class="facts">\n' + "\n".join(rows) + "\n</table>"


def paragraph(value, css_class=None):
    return f"<p{_class(css_class)}>{text(value)}</p>"


def _class(css_class):
    return f' class="{css_class}"' if css_class else ""


_IDS = re.compile(r'(id="|url\(#|href="#)([^")]+)')


def svg(fig, prefix, tight=True):
    """A matplotlib figure as inline SVG; its ids get the prefix, so that the figures of one page
    never share one (matplotlib numbers them alike in every figure). tight: cropped to what is
    drawn, which draws the figure twice (False for a figure with margins of its own). Closes the
    figure."""
    buffer = io.StringIO()
    with matplotlib.rc_context(SVG_STYLE):
        fig.savefig(buffer, format="svg", bbox_inches="tight" if tight else None,
                    metadata={"Date": None})
    plt.close(fig)
    drawing = buffer.getvalue()
    drawing = drawing[drawing.index("<svg"):]  # the XML prolog has no place in HTML
    return _IDS.sub(lambda m: f"{m[1]}{prefix}-{m[2]}", drawing)


class Figures:
    """Numbers the figures of a page, so that the ids of each figure's SVG are its own; each
    part of a page that draws figures has its own prefix."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.count = 0

    def figure(self, fig, caption, tight=True):
        """A figure with its caption, as HTML; fig is a matplotlib figure, or a function of
        none that makes one (made where it is drawn)."""
        self.count += 1
        name = f"{self.prefix}{self.count}"
        return (f'<figure id="{name}">\n{self._svg(fig, name, tight)}\n'
                f"<figcaption>{text(caption)}</figcaption>\n</figure>")

    def _svg(self, fig, name, tight):
        return svg(fig() if callable(fig) else fig, name, tight)

    def complete(self, page):
        """The page with every figure in it."""
        return page


class ForkedFigures(Figures):
    """Figures made and drawn in a forked process each while the page goes on, which is where
    a page's time goes; complete puts them in their places."""

    def __init__(self, prefix):
        super().__init__(prefix)
        self.drawing = []  # (mark in the page, process id, pipe to read the SVG from)

    def _svg(self, fig, name, tight):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:  # the figure's own process: draws, writes, ends without clean-up
            status = 0
            try:
                os.close(read)
                data = svg(fig() if callable(fig) else fig, name, tight).encode()
            except BaseException:  # noqa: BLE001  (its text goes to the page's process)
                data, status = traceback.format_exc().encode(), 1
            try:
                with os.fdopen(write, "wb") as pipe:
                    pipe.write(data)
            finally:
                os._exit(status)
        os.close(write)
        mark = f"\0{name}\0"  # no text of a page holds a NUL
        self.drawing.append((mark, pid, read))
        return mark

    def complete(self, page):
        drawing, self.drawing = self.drawing, []
        failures = []
        for mark, pid, read in drawing:
            with os.fdopen(read, "rb") as pipe:
                data = pipe.read().decode()
            _, status = os.waitpid(pid, 0)
            if status:
                failures.append(data or f"its process ended with status {status}")
            page = page.replace(mark, data, 1)
        if failures:
            raise RuntimeError("drawing a figure of the page failed:\n" + "\n".join(failures))
        return page


def document(title, header, sections):
    """The whole page: its title, the HTML of its header and its sections in order."""
    body = "\n".join(section.html() for section in sections)
    return (f'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            f'<meta name="viewport" content="width=device-width, initial-scale=1">\n'
            f"<title>{text(title)}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
            f"<header>\n<h1>{text(title)}</h1>\n{header}\n</header>\n{body}\n</body>\n</html>\n")
