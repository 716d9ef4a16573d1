"""A small client of headless Chromium's DevTools protocol over its pipe (--remote-debugging-pipe: JSON
messages ended by NUL on file descriptors 3 and 4), so that no WebSocket library is needed."""
import base64
import fcntl
import json
import os
import queue
import subprocess
import threading
import time


class Browser:
    def __init__(self, executable, width=1280, height=900, proxy=None):
        cmd_r, self._cmd_w = os.pipe()
        self._resp_r, resp_w = os.pipe()
        # Out of the way of 3 and 4, where the child wants them.
        ends = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (cmd_r, resp_w)]
        os.close(cmd_r)
        os.close(resp_w)

        def child():
            os.dup2(ends[0], 3)
            os.dup2(ends[1], 4)

        args = [executable, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-extensions", "--mute-audio", "--no-pings",
                f"--window-size={width},{height}", "--remote-debugging-pipe"]
        if proxy:
            args.append(f"--proxy-server={proxy}")
        self.proc = subprocess.Popen([*args, "about:blank"], preexec_fn=child, close_fds=False,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for fd in ends:
            os.close(fd)
        self._next, self._replies, self.events = 0, {}, queue.Queue()
        self._lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Network", "Runtime", "Log"):
            self.call(f"{domain}.enable", session=self.session)
        self.call("Emulation.setDeviceMetricsOverride", session=self.session, width=width, height=height,
                  deviceScaleFactor=1, mobile=False)

    def _read(self):
        buf = b""
        while True:
            chunk = os.read(self._resp_r, 1 << 16)
            if not chunk:
                break
            buf += chunk
            *messages, buf = buf.split(b"\0")
            for raw in messages:
                msg = json.loads(raw)
                if "id" in msg:
                    with self._lock:
                        self._replies[msg["id"]] = msg
                        self._lock.notify_all()
                else:
                    self.events.put(msg)
        with self._lock:
            self._replies[None] = None  # the browser went away
            self._lock.notify_all()

    def call(self, method, session=None, timeout=30, **params):
        with self._lock:
            self._next += 1
            ident = self._next
        msg = {"id": ident, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self._cmd_w, json.dumps(msg).encode() + b"\0")
        with self._lock:
            if not self._lock.wait_for(lambda: ident in self._replies or None in self._replies, timeout):
                raise TimeoutError(method)
            reply = self._replies.pop(ident, None)
        if reply is None:
            raise RuntimeError(f"chromium exited during {method}")
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]

    def visit(self, url, settle=0.3, timeout=30):
        """Loads url; returns the page's events, from navigation to `settle` seconds after its load event."""
        while not self.events.empty():
            self.events.get_nowait()
        self.call("Page.navigate", session=self.session, url=url)
        seen, deadline, loaded = [], time.monotonic() + timeout, None
        while True:
            now = time.monotonic()
            if loaded is not None and now >= loaded + settle:
                return seen
            if now >= deadline:
                raise TimeoutError(f"{url} did not load")
            try:
                event = self.events.get(timeout=0.05)
            except queue.Empty:
                continue
            seen.append(event)
            if event.get("method") == "Page.loadEventFired" and loaded is None:
                loaded = time.monotonic()

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", session=self.session, expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"])
        return result["result"].get("value")

    def screenshot(self):
        return base64.b64decode(self.call("Page.captureScreenshot", session=self.session, format="png")["data"])

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except (RuntimeError, TimeoutError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self._cmd_w)
