"""The HTML report as people see it: opened in headless Chromium (Debian's `chromium`), with every network
request sent to a local proxy that counts them, its rendered page read back and screenshotted."""
import os
import re
import shutil
import socket
import subprocess
import threading
import pathlib
import sys

import numpy as np
import pytest

import qeltasim as q
from test_insight_reports import cells, outside_env, parse, vnu

mpl = pytest.importorskip("matplotlib")
BROWSER = shutil.which("chromium")
if BROWSER is None and os.environ.get("CI"):  # CI installs it (make test-deps): missing there is a fault
    pytest.fail("chromium is not installed: apt-get install chromium", pytrace=False)
pytestmark = pytest.mark.skipif(BROWSER is None, reason="needs Debian's chromium (apt-get install chromium)")


OWN_TRAFFIC = r"(CONNECT|GET|POST) (https?://)?[a-z0-9.-]+\.(google\.com|googleapis\.com|gvt1\.com)[:/]"


class Proxy:
    """A listening socket standing in for every host: it counts what connects and answers nothing."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.requests = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def serve(self):
        while not self.done.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            conn.settimeout(1)
            try:
                self.requests.append(conn.recv(4096).split(b"\r\n", 1)[0].decode("latin-1"))
            except OSError:
                self.requests.append("(no request line)")
            conn.close()

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


def chromium(proxy, *args):
    cmd = [BROWSER, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--disable-default-apps", "--disable-extensions", "--mute-audio", "--enable-logging=stderr", "--v=0",
           # the browser's own background traffic, so that what reaches the proxy is the page's
           "--no-pings", "--disable-domain-reliability", "--disable-client-side-phishing-detection",
           "--disable-breakpad", "--metrics-recording-only", "--safebrowsing-disable-auto-update",
           "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,Translate,MediaRouter,"
           "AutofillServerCommunication,CertificateTransparencyComponentUpdater",
           f"--proxy-server=http://127.0.0.1:{proxy.port}", "--proxy-bypass-list=<-loopback>",
           "--window-size=1280,1800", *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=outside_env())


DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    """The README's demo run by the command line with --html: its printed summary and its page."""
    path = tmp_path_factory.mktemp("demo") / "report.html"
    here = os.path.dirname(os.path.dirname(q.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-m", "qeltasim.insight", "--html", str(path), str(DEMO)],
                          capture_output=True, text=True, env=env, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout[done.stdout.rindex("\nqeltasim insight: ") + 1:]
    return summary, path


def test_the_demo_report_shows_the_summary_figures_and_passes_the_checker(demo):
    summary, path = demo
    doc = parse(path.read_text(encoding="utf-8"))
    table = dict(cells(doc, "summary"))
    head = summary.splitlines()[0]
    said = dict(tuple(part.strip() for part in row.split(":", 1)) for row in summary.splitlines()[1:6])
    calls, boots, switches = re.match(r"qeltasim insight: (\d+) evaluator calls, (\d+) bootstraps, (\d+) key", head).groups()
    assert table["evaluator calls"] == calls
    assert table["bootstraps"] == f"{boots} ({said['bootstraps']})"
    assert table["key switches"] == f"{switches} ({said['key switches']})"
    assert (table["operations"], table["levels"], table["keys"]) == (said["operations"], said["levels"], said["keys"])
    done = subprocess.run([*vnu(), "--errors-only", str(path)], capture_output=True, text=True, timeout=120,
                          env=outside_env())
    assert done.returncode == 0 and done.stdout + done.stderr == "", done.stdout + done.stderr


def test_the_report_renders_offline_with_its_timeline_and_tables(demo, tmp_path):
    summary, path = demo
    proxy = Proxy()
    try:
        dom = chromium(proxy, "--dump-dom", path.as_uri())
        shot = chromium(proxy, f"--screenshot={tmp_path / 'shot.png'}", path.as_uri())
    finally:
        proxy.close()
    assert dom.returncode == 0 and shot.returncode == 0, dom.stderr[-2000:] + shot.stderr[-2000:]
    # Chromium's own background calls to its vendor's services go out whatever the flags (and some of its
    # preconnections send nothing); nothing else may.
    assert [r for r in proxy.requests if r and not re.match(OWN_TRAFFIC, r)] == []
    for log in (dom.stderr, shot.stderr):
        console = [line for line in log.splitlines() if "CONSOLE" in line or "Failed to load" in line]
        assert console == []
    page = dom.stdout
    assert 'aria-label="level timeline"' in page and page.count("<table") >= 4
    for section in ("summary", "timeline", "lines", "scopes", "keys"):
        assert f'id="{section}"' in page
    calls = re.match(r"qeltasim insight: (\d+) evaluator calls", summary).group(1)
    assert f"<td>{calls}</td>" in page

    image = pytest.importorskip("matplotlib.image").imread(tmp_path / "shot.png")
    assert image.shape[1] == 1280
    rgb = image[..., :3]
    assert rgb[5, 5].tolist() == [1.0, 1.0, 1.0]  # a white page, drawn
    # The timeline's bootstraps (#d62728) and the program-line table's text are on screen.
    red = np.all(np.abs(rgb - np.array([0xD6, 0x27, 0x28]) / 255) < 0.06, axis=-1)
    assert red.sum() > 20
    assert (rgb.mean(axis=-1) < 0.3).sum() > 2000
