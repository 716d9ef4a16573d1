"""The short programs in examples/ must keep running and meeting the checks they make."""
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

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


# (engine, function a worker runs, its jobs, the error the run ends with). signal.raise_signal(SIGKILL) kills
# the worker in the middle of its job, as the system would.
WORKER_DEATHS = [
    ("processes", "signal.raise_signal", "[signal.SIGKILL] * 3", "BrokenProcessPool: worker process"),
    ("processes", "int", "['x']", "ValueError: invalid literal"),  # an error, not a death: raised as it is
    ("dask", "signal.raise_signal", "[signal.SIGKILL]", "KilledWorker"),
]


@pytest.mark.parametrize(("engine", "fn", "jobs", "error"), WORKER_DEATHS)
def test_a_worker_that_dies_ends_the_run_with_an_error(engine, fn, jobs, error):
    if engine == "dask":
        pytest.importorskip("distributed")
    program = (f"import signal, sys\nsys.path.insert(0, {str(EXAMPLES)!r})\nimport parallel_batch\n"
               f"parallel_batch.ENGINES[{engine!r}]({jobs}, 2, fn={fn})\n")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    # A Dask worker that starts while the cluster closes may still log after the traceback: its lines are
    # timestamped, the traceback's are not.
    lines = [line for line in done.stderr.splitlines() if not re.match(r"\d{4}-\d\d-\d\d \d", line)]
    assert error in lines[-1], done.stderr
    assert "During handling of the above exception" not in done.stderr, done.stderr


def test_the_example_reports_a_worker_killed_while_it_runs():
    run = subprocess.Popen([sys.executable, str(EXAMPLES / "parallel_batch.py"), "--engine", "processes"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        victim = None
        deadline = time.monotonic() + 60
        while victim is None and time.monotonic() < deadline and run.poll() is None:
            victim = next(iter(worker_processes(run.pid)), None)
            time.sleep(0.01)
        assert victim is not None, "no worker process started"
        os.kill(victim, signal.SIGKILL)
        out, err = run.communicate(timeout=60)
    finally:
        run.kill()
    assert run.returncode == 1, out + err
    assert re.fullmatch(f"FAILED: processes: a worker died: BrokenProcessPool: worker process {victim} ended "
                        r"\(exit code -9\) while it scored chunk \d", err.splitlines()[-1]), err


def worker_processes(parent):
    """The children of `parent` that multiprocessing spawned as workers."""
    for entry in pathlib.Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text()
            command = (entry / "cmdline").read_bytes()
        except OSError:  # not a process, or gone meanwhile
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == parent and b"spawn_main" in command:
            yield int(entry.name)
