"""python -m qeltasim.insight [--json FILE] [--keys FILE] [--plot FILE] script.py [args...]

Runs the script as __main__ under a recording and prints the summary afterwards, also when it fails.
"""
from __future__ import annotations

import argparse
import dataclasses
import os
import runpy
import sys
import traceback
from typing import Optional, Sequence

from . import record


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m qeltasim.insight",
        description="Run a Python script under a recording of its evaluator calls and print the summary.",
    )
    parser.add_argument("--json", metavar="FILE", help="write the whole record as JSON")
    parser.add_argument("--keys", metavar="FILE", help="write the key manifest (JSON)")
    parser.add_argument("--plot", metavar="FILE", help="draw the levels over the calls (needs matplotlib)")
    parser.add_argument("--top", type=int, default=5, help="scopes and lines the summary lists (default 5)")
    parser.add_argument("script", help="the script to run")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="its arguments")
    options = parser.parse_args(argv)

    script = options.script
    if not os.path.isfile(script):
        parser.error(f"no such script: {script}")
    sys.argv = [script, *options.args]
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))

    status = 0
    rec = record()
    with rec:
        try:
            runpy.run_path(script, run_name="__main__")
        except SystemExit as e:
            status = e.code if isinstance(e.code, int) else (0 if e.code is None else 1)
            if e.code is not None and not isinstance(e.code, int):
                print(e.code, file=sys.stderr)
        except BaseException:  # the script's own failure: shown, then the record of what ran before it
            traceback.print_exc()
            status = 1
    sys.stdout.flush()
    print(rec.summary(options.top))
    if options.json:
        rec.to_json(options.json)
    if options.keys:
        keys = rec.keys
        if status != 0:  # the script did not complete: its manifest may miss what it never reached
            keys = dataclasses.replace(keys, failed=True)
        keys.save(options.keys)
    if options.plot:
        rec.plot_levels(options.plot)
    return status


if __name__ == "__main__":
    sys.exit(main())
