"""Headless Chromium driven over its DevTools protocol, through the pipe it opens with
--remote-debugging-pipe (so no port is opened for it): pages opened, scripts evaluated, every
request the page and its workers make recorded, downloads kept, screenshots taken.

Used by the page's gate (tests/web-page.py) and its benchmark (benchmarks/web-speed.py).
Standard library only.
"""

import base64
import fcntl
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time


class DevToolsError(Exception):
    """The browser could not be started, answered with an error, or did not answer in time."""


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


# The flags that keep a headless Chromium from reaching out on its own, and from waiting on a GPU.
QUIET_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--disable-default-apps", "--mute-audio",
               "--no-default-browser-check"]


class Browser:
    """One headless Chromium, and the page it has open."""

    def __init__(self, chromium=None, width=1280, height=800):
        chromium = chromium or find_chromium()
        if chromium is None:
            raise DevToolsError("no Chromium found on PATH")
        self.profile = tempfile.mkdtemp(prefix="devtools-profile-")
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()
        command = [chromium] + QUIET_FLAGS + [f"--user-data-dir={self.profile}", "--remote-debugging-pipe",
                                              f"--window-size={width},{height}", "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")  # Chromium does not start as root otherwise

        def pipes_as_3_and_4():
            # Out of the way first, so that neither lands on the other's place.
            reading = fcntl.fcntl(to_browser_read, fcntl.F_DUPFD, 10)
            writing = fcntl.fcntl(from_browser_write, fcntl.F_DUPFD, 10)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        # The browser reads commands on descriptor 3 and answers on 4. Only these two are
        # inherited: every descriptor Python opens is closed on exec unless made otherwise.
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, close_fds=False, preexec_fn=pipes_as_3_and_4,
                                        start_new_session=True)
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._buffer = b""
        self._next_id = 0
        self._events = []
        self.session = None
        self.requests = []  # (session, URL) of every request the page or a worker made
        self.downloads = {}  # guid -> state
        self.console = []  # what the page and its workers logged, and their exceptions
        try:
            self.open_page(width, height)
        except BaseException:
            self.close()
            raise

    # --- the protocol ---

    def _send(self, method, params=None, session=None):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            written = os.write(self._to_browser, data)
            data = data[written:]
        return self._next_id

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise DevToolsError("the browser did not answer in time")
            ready, _, _ = select.select([self._from_browser], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                raise DevToolsError("the browser closed its pipe (it exited)")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def _handle_event(self, message):
        method, params, session = message.get("method"), message.get("params", {}), message.get("sessionId")
        if method == "Target.attachedToTarget":
            # A worker: its requests are recorded too, and it starts once that is set up.
            child = params["sessionId"]
            self._send("Network.enable", session=child)
            self._send("Runtime.enable", session=child)
            self._send("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": True, "flatten": True},
                       session=child)
            self._send("Runtime.runIfWaitingForDebugger", session=child)
        elif method == "Network.requestWillBeSent":
            self.requests.append((session, params["request"]["url"]))
        elif method in ("Browser.downloadWillBegin", "Browser.downloadProgress"):
            if method == "Browser.downloadProgress":
                self.downloads[params["guid"]] = params["state"]
        elif method == "Runtime.consoleAPICalled":
            self.console.append(" ".join(str(argument.get("value", argument.get("description", "")))
                                         for argument in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            self.console.append("exception: " + str(details.get("exception", {}).get("description", details.get("text"))))
        self._events.append(message)

    def call(self, method, params=None, session="page", timeout=60):
        """Sends a command and waits for its answer; session "page" is the open page's."""
        session = self.session if session == "page" else session
        wanted = self._send(method, params, session)
        deadline = time.monotonic() + timeout
        while True:
            message = self._read_message(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise DevToolsError(f"{method}: {message['error'].get('message')}")
                return message.get("result", {})
            if "method" in message:
                self._handle_event(message)

    def pump(self, seconds):
        """Handles the events that arrive within the time given."""
        deadline = time.monotonic() + seconds
        try:
            while True:
                self._handle_event(self._read_message(deadline))
        except DevToolsError as error:
            if "in time" not in str(error):
                raise

    # --- the page ---

    def open_page(self, width, height):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=None)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True}, session=None)["sessionId"]
        self.call("Network.enable")
        self.call("Page.enable")
        self.call("Runtime.enable")
        self.call("Target.setAutoAttach", {"autoAttach": True, "waitForDebuggerOnStart": True, "flatten": True})
        self.resize(width, height)

    def resize(self, width, height):
        self.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1,
                                                         "mobile": False})

    def navigate(self, url, timeout=60):
        """Opens the address in the page and waits for its load event."""
        self.requests.clear()
        self._events.clear()
        self.call("Page.navigate", {"url": url})
        deadline = time.monotonic() + timeout
        while not any(event.get("method") == "Page.loadEventFired" and event.get("sessionId") == self.session
                      for event in self._events):
            if time.monotonic() > deadline:
                raise DevToolsError(f"{url} did not load in {timeout} s")
            self.pump(0.05)

    def evaluate(self, expression, timeout=60):
        """The value of a JavaScript expression in the page (awaited where it is a promise)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            raise DevToolsError(f"{expression[:60]}...: "
                                f"{details.get('exception', {}).get('description', details.get('text'))}")
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout=120, poll=0.05):
        """Waits until the expression is true in the page; returns the seconds it took."""
        start = time.monotonic()
        while True:
            if self.evaluate(expression):
                return time.monotonic() - start
            if time.monotonic() - start > timeout:
                raise DevToolsError(f"waited {timeout} s in vain for {expression}")
            self.pump(poll)

    def allow_downloads(self, folder):
        self.call("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder, "eventsEnabled": True},
                  session=None)

    def wait_for_downloads(self, count, timeout=60):
        deadline = time.monotonic() + timeout
        while sum(state == "completed" for state in self.downloads.values()) < count:
            if time.monotonic() > deadline:
                raise DevToolsError(f"{count} downloads did not complete in {timeout} s: {self.downloads}")
            self.pump(0.1)

    def screenshot(self, path, full_page=True):
        if full_page:
            metrics = self.call("Page.getLayoutMetrics")
            size = metrics.get("cssContentSize") or metrics["contentSize"]
            viewport = metrics.get("cssLayoutViewport") or metrics["layoutViewport"]
            clip = {"x": 0, "y": 0, "width": viewport["clientWidth"], "height": size["height"], "scale": 1}
            data = self.call("Page.captureScreenshot", {"format": "png", "clip": clip, "captureBeyondViewport": True})
        else:
            data = self.call("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as out:
            out.write(base64.b64decode(data["data"]))

    def close(self):
        """Stops the browser by its process group, which it started with, and removes its profile."""
        try:
            if self.process.poll() is None:
                try:
                    self.call("Browser.close", session=None, timeout=5)
                except (DevToolsError, OSError):
                    pass
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(self.process.pid, signal.SIGKILL)
                    self.process.wait(timeout=10)
        finally:
            for descriptor in (self._to_browser, self._from_browser):
                try:
                    os.close(descriptor)
                except OSError:
                    pass
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
