"""The pictures of insight's reports in docs/images: the HTML page and the notebook view of the demo's
recording as headless Chromium shows them at 1280 px, and its level timeline.

    PYTHONPATH=build/dev-NAME .venv/bin/python tools/report_screenshots.py
"""
import contextlib
import io
import os
import pathlib
import runpy
import shutil
import subprocess
import sys
import tempfile

from qeltasim import insight

ROOT = pathlib.Path(__file__).resolve().parents[1]
OUT = ROOT / "docs" / "images"


def shoot(html: str, png: pathlib.Path, height: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        page = pathlib.Path(tmp) / "page.html"
        page.write_text(html, encoding="utf-8")
        subprocess.run([shutil.which("chromium") or "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", f"--window-size=1280,{height}", f"--screenshot={png}", page.as_uri()],
                       check=True, capture_output=True)


def main() -> int:
    sys.argv = [str(ROOT / "examples" / "demo.py")]
    with insight.record() as rec, contextlib.redirect_stdout(io.StringIO()):
        try:
            runpy.run_path(sys.argv[0], run_name="__main__")
        except SystemExit as e:  # the demo exits with its verdict
            if e.code:
                raise
    OUT.mkdir(parents=True, exist_ok=True)
    shoot(rec.to_html(title="qeltasim insight: demo.py"), OUT / "insight-report.png", 2000)
    notebook = ("<!DOCTYPE html><html lang=en><head><meta charset=utf-8><title>notebook</title></head>"
                f"<body style='margin:16px'>{rec._repr_html_()}</body></html>")
    shoot(notebook, OUT / "insight-notebook.png", 800)
    rec.plot_levels(OUT / "insight-timeline.png")
    for name in ("insight-report.png", "insight-notebook.png", "insight-timeline.png"):
        print(OUT / name, os.path.getsize(OUT / name), "bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
