"""examples/tour.ipynb runs top to bottom on this build, and is kept without outputs."""
import os
import pathlib

import pytest

import qeltasim as q

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")
pytest.importorskip("matplotlib")

TOUR = pathlib.Path(__file__).resolve().parents[2] / "examples" / "tour.ipynb"


def test_the_tour_is_stored_without_outputs():
    nb = nbformat.read(TOUR, as_version=4)
    code = [c for c in nb.cells if c.cell_type == "code"]
    assert code and all(not c.outputs and c.execution_count is None for c in code)


def test_the_tour_runs_and_shows_the_recording_inline(tmp_path, monkeypatch):
    # The kernel imports the module under test, wherever this session imports it from.
    here = os.path.dirname(os.path.dirname(q.__file__))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("MPLBACKEND", "module://matplotlib_inline.backend_inline")
    nb = nbformat.read(TOUR, as_version=4)
    nbclient.NotebookClient(nb, timeout=300, kernel_name="python3",
                            resources={"metadata": {"path": str(tmp_path)}}).execute()
    outputs = [o for c in nb.cells if c.cell_type == "code" for o in c.outputs]
    assert not [o for o in outputs if o.output_type == "error"]
    html = [o.data["text/html"] for o in outputs if "text/html" in o.get("data", {})]
    assert any("<svg" in h and "evaluator calls" in h for h in html)     # the recording, inline
    assert any("image/png" in o.get("data", {}) for o in outputs)        # the returned Figure
    page = (tmp_path / "tour-report.html").read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "tour: step and square root" in page
