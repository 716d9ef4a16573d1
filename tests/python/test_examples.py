"""The short programs in examples/ must keep running and meeting the checks they make."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


@pytest.mark.parametrize(
    ("name", "last_line"),
    [
        ("stats.py", "OK: every statistic matches NumPy"),
        ("logistic_regression.py", "OK: encrypted inference matches the clear model"),
        ("compare_sort.py", "OK: every comparison and the sort match NumPy"),
        ("minimal_keys.py", "OK: the program runs on its minimal key directory with the same result"),
        ("parallel_batch.py", "OK: the parallel run matches the serial run bit for bit"),
        ("precision_sweep.py", "OK: 2 seeds checked bit for bit against a serial run"),
    ],
)
def test_example_runs_clean(name, last_line):
    done = subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert lines[-1] == last_line
    # The sort's progress lines are collected by the program, not left in its output.
    assert not any(line.startswith("index pair in unitSort :") for line in lines)


@pytest.mark.parametrize("engine", ["processes", "dask"])
def test_parallel_batch_scores_in_worker_processes(engine):
    if engine == "dask":
        pytest.importorskip("distributed")
    done = subprocess.run([sys.executable, str(EXAMPLES / "parallel_batch.py"), "--engine", engine],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "OK: the parallel run matches the serial run bit for bit"
    # Every chunk really left the process that compares the results.
    assert any(line.startswith(f"{engine}: 4 of 4 chunks scored in ") for line in lines), done.stdout


@pytest.mark.parametrize("engine", ["processes", "dask"])
def test_precision_sweep_gives_each_seed_its_serial_figures(engine):
    """A seed run in a worker process draws what it draws in this one: the sweep checks its outputs bit for bit
    against a serial run of the same seeds, and the figures it prints are those of a serial sweep."""
    if engine == "dask":
        pytest.importorskip("distributed")

    def sweep(*args):
        done = subprocess.run([sys.executable, str(EXAMPLES / "precision_sweep.py"), "--seeds", "3", *args],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout.splitlines()

    pooled = sweep("--engine", engine, "--verify", "3")
    assert pooled[-1] == "OK: 3 seeds checked bit for bit against a serial run"
    serial = sweep("--engine", "serial", "--verify", "0")
    seeds = [line for line in pooled if line.startswith("seed ")]
    assert len(seeds) == 3 and seeds == [line for line in serial if line.startswith("seed ")]
    # Different seeds are different draws.
    assert len(set(line.split(": ", 1)[1] for line in seeds)) == 3
