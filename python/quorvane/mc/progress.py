"""The progress bar on standard error: cases done, failed, rate and time left."""

import sys
import time


class Progress:
    """Redrawn in place on a terminal at most ten times a second; elsewhere (a log, CI) one
    line every ten seconds."""

    WIDTH = 30

    def __init__(self, total, stream=sys.stderr, enabled=True):
        self.total = total
        self.stream = stream
        self.enabled = enabled
        self.terminal = stream.isatty()
        self.interval = 0.1 if self.terminal else 10.0
        self.start = time.monotonic()
        self.shown = -float("inf")
        self.done = 0
        self.failed = 0
        self.width = 0  # of the line on the terminal, so that a shorter one covers it

    def update(self, done, failed, force=False):
        self.done, self.failed = done, failed
        now = time.monotonic()
        if not self.enabled or (not force and now - self.shown < self.interval):
            return
        self.shown = now
        line = self.line(now)
        if self.terminal:
            self.stream.write(line.ljust(self.width) + "\r")
            self.width = len(line)
        else:
            self.stream.write(line + "\n")
        self.stream.flush()

    def finish(self):
        if self.enabled:
            self.stream.write(self.line(time.monotonic()).ljust(self.width) + "\n")
            self.stream.flush()

    def elapsed(self):
        return time.monotonic() - self.start

    def line(self, now):
        elapsed = now - self.start
        rate = self.done / elapsed if elapsed > 0 else 0.0
        filled = self.WIDTH * self.done // self.total
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        if self.done == self.total:
            left = f"done in {elapsed:.1f} s"
        elif rate > 0:
            left = f"{(self.total - self.done) / rate:.0f} s left"
        else:
            left = "starting"
        return (f"[{bar}] {self.done}/{self.total} cases, {self.failed} failed, "
                f"{rate:.1f} cases/s, {left}")
