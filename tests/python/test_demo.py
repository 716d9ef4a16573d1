"""The demo that `make demo` runs: it must complete and meet every accuracy it checks."""
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_demo_runs_clean():
    done = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    lines = done.stdout.splitlines()
    assert any(line.startswith("OK: every step within its stated accuracy") for line in lines)
    # It ends with the record of its own run: the summary, then the keys it needed.
    assert "qeltasim insight:" in done.stdout.split("OK: every step")[1]
    assert lines[-1].startswith("key manifest: ")
    # The sort's own progress lines are collected by the demo, not mixed into its report.
    assert not any(line.startswith("index pair in unitSort :") for line in lines)
    assert "sort 256 values (36 stages)" in done.stdout
    # Each step's precision under the default error model sits beside its exact error, in bits.
    header = next(line for line in lines if line.startswith("step"))
    rows = lines[lines.index(header) + 1:lines.index(header) + 10]
    assert header.split()[-1] == "bits"
    assert all(10 < float(row.split()[-1]) < 40 for row in rows)
    # Then the lowest output the program decrypted, and the step that cost it the most.
    head = next(i for i, line in enumerate(lines) if line.startswith("under the error model, the lowest output has "))
    assert 10 < float(lines[head].split(" has ")[1].split()[0]) < 40
    assert lines[head + 1].startswith("  most bits lost on the way to it: ")
