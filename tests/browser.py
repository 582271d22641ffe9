"""A headless chromium driven over its DevTools protocol, for the tests of the pages: it opens a
file, and tells what the page logged, which requests it made, what its figures measure and what
its first screen looks like.

The protocol runs over a pair of pipes (--remote-debugging-pipe: commands on the browser's fd 3,
replies and events on its fd 4, each message JSON ended by a NUL byte), so no port is opened and
no websocket client is needed. The browser is Debian's chromium: $QUORVANE_CHROMIUM, else
chromium on PATH.
"""

import base64
import io
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import matplotlib.image
import numpy as np

FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--hide-scrollbars", "--remote-debugging-pipe")
TIMEOUT = 20.0  # [s] for one reply or event

# Each figure's drawing as the browser laid it out: its box on the page and what it holds.
FIGURES_JS = """JSON.stringify(Array.from(document.querySelectorAll('figure')).map(f => {
  const svg = f.querySelector('svg');
  const box = svg ? svg.getBoundingClientRect() : null;
  return {id: f.id, svg: svg instanceof SVGSVGElement,
          x: box && box.left + window.scrollX, y: box && box.top + window.scrollY,
          width: box && box.width, height: box && box.height,
          paths: svg ? svg.querySelectorAll('path').length : 0,
          texts: svg ? Array.from(svg.querySelectorAll('text')).map(t => t.textContent) : [],
          // [px] the height of its smallest text as shown, for legibility
          smallest_text: svg ? Math.min(...Array.from(svg.querySelectorAll('text'))
            .filter(t => t.textContent.trim()).map(t => t.getBoundingClientRect().height)) : null,
          caption: (f.querySelector('figcaption') || {}).textContent};
}))"""


def find():
    """The chromium program, or None."""
    chosen = os.environ.get("QUORVANE_CHROMIUM")
    if chosen:
        return chosen if shutil.which(chosen) else None
    return shutil.which("chromium") or shutil.which("chromium-browser")


class Browser:
    """One chromium process; open() loads a page in a new tab and reports on it."""

    def __init__(self, program, width=1280, height=900):
        self.width, self.height = width, height
        self.profile = tempfile.mkdtemp(prefix="quorvane_chromium_")
        flags = list(FLAGS) + [f"--user-data-dir={self.profile}"]
        if os.geteuid() == 0:  # chromium refuses to run as root inside its sandbox
            flags.append("--no-sandbox")
        commands_read, self._commands = os.pipe()
        self._replies, replies_write = os.pipe()

        def on_fds_3_and_4():
            os.dup2(commands_read, 3)
            os.dup2(replies_write, 4)

        self.process = subprocess.Popen([program] + flags + ["about:blank"], pass_fds=(3, 4),
                                        preexec_fn=on_fds_3_and_4, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(commands_read)
        os.close(replies_write)
        self._buffer = b""
        self._next_id = 0
        self._events = []

    def close(self):
        try:
            self.call("Browser.close")
        except (OSError, RuntimeError):
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self._commands)
        os.close(self._replies)
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def call(self, method, session=None, **params):
        """Sends a command and returns its result; events that come first are kept."""
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        reply = self._wait(lambda m: m.get("id") == self._next_id)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def _wait(self, wanted):
        deadline = time.monotonic() + TIMEOUT
        while True:
            while b"\0" in self._buffer:
                raw, self._buffer = self._buffer.split(b"\0", 1)
                message = json.loads(raw)
                if wanted(message):
                    return message
                if "method" in message:
                    self._events.append(message)
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("chromium stopped answering")
            chunk = os.read(self._replies, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed its pipe")
            self._buffer += chunk

    def open(self, path):
        """Loads the file in a fresh tab of width x height; returns what the page did: console
        messages, errors logged, requests other than the file itself, the figures as laid out
        (FIGURES_JS) each with whether its area shows anything, the number of script elements
        and a PNG screenshot of the first screen."""
        url = pathlib.Path(path).resolve().as_uri()
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Runtime", "Log", "Network", "Page"):
            self.call(f"{domain}.enable", session)
        self.call("Emulation.setDeviceMetricsOverride", session, width=self.width,
                  height=self.height, deviceScaleFactor=1, mobile=False)
        self._events = []
        self.call("Page.navigate", session, url=url)
        loaded = [e for e in self._events if e["method"] == "Page.loadEventFired"
                  and e.get("sessionId") == session]
        if not loaded:
            self._wait(lambda m: m.get("method") == "Page.loadEventFired"
                       and m.get("sessionId") == session)
        figures = json.loads(self.call("Runtime.evaluate", session, expression=FIGURES_JS,
                                       returnByValue=True)["result"]["value"])
        scripts = self.call("Runtime.evaluate", session, expression="document.scripts.length",
                            returnByValue=True)["result"]["value"]
        for figure in figures:
            figure["drawn"] = bool(figure["svg"] and figure["width"] and figure["height"]) \
                and shows_something(self.call(
                    "Page.captureScreenshot", session, format="png", captureBeyondViewport=True,
                    clip={"x": figure["x"], "y": figure["y"], "width": figure["width"],
                          "height": figure["height"], "scale": 0.5})["data"])
        screenshot = base64.b64decode(self.call("Page.captureScreenshot", session,
                                                format="png")["data"])
        events = [e for e in self._events if e.get("sessionId") == session]
        self.call("Target.closeTarget", targetId=target)
        return {
            "console": [" ".join(str(a.get("value", a.get("description", ""))) for a in
                                 e["params"]["args"]) for e in events
                        if e["method"] == "Runtime.consoleAPICalled"],
            "errors": [e["params"]["exceptionDetails"]["text"] for e in events
                       if e["method"] == "Runtime.exceptionThrown"] +
                      [e["params"]["entry"]["text"] for e in events
                       if e["method"] == "Log.entryAdded"
                       and e["params"]["entry"]["level"] in ("error", "warning")],
            "requests": [e["params"]["request"]["url"] for e in events
                         if e["method"] == "Network.requestWillBeSent"
                         and e["params"]["request"]["url"] != url],
            "figures": figures, "scripts": scripts, "screenshot": screenshot}


def shows_something(png_base64):
    """Whether a PNG holds more than one colour over more than 1 % of its area: drawn, not
    blank. (A check that something is there, never a comparison with a reference picture.)"""
    pixels = matplotlib.image.imread(io.BytesIO(base64.b64decode(png_base64)), format="png")
    rgb = pixels[..., :3].reshape(-1, 3)
    background = np.median(rgb, axis=0)
    return float(np.mean(np.any(np.abs(rgb - background) > 0.1, axis=1))) > 0.01
