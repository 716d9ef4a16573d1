"""python -m qeltasim.insight [options] script.py [args...]   |   python -m qeltasim.insight levels PRESET

Runs the script as __main__ under a recording and prints the summary afterwards, also when it fails. Options
come before the script; everything after it is the script's own (sys.argv[1:]), as with python -m cProfile.
`levels PRESET` prints the level table of every approximation and the sort on that preset instead.
"""
from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import os
import runpy
import sys
import traceback
from typing import Any, Optional, Sequence

from . import Recording, checks, levels, noisy, record
from .levels import format_tables
from .noise import ErrorModel


def _plot_unavailable() -> Optional[str]:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return 'needs matplotlib: pip install matplotlib (or pip install "qeltasim[plot]")'
    return None


def _html_unavailable() -> Optional[str]:
    if not hasattr(Recording, "to_html"):
        return "needs Recording.to_html, which this installation of qeltasim.insight does not have"
    return None


def _load_costs(parser: argparse.ArgumentParser, path: str) -> Any:
    try:
        with open(path, encoding="utf-8") as f:
            costs = json.load(f)
    except (OSError, ValueError) as e:
        parser.error(f"--costs {path}: {e}")
    if isinstance(costs, dict) and "format" in costs:  # a cost table as `make costs` writes it
        from .costs import load

        try:
            return load(path)
        except ValueError as e:
            parser.error(f"--costs {e}")
    if not isinstance(costs, dict):
        parser.error(f"--costs {path}: expected a JSON object of seconds per operation, or a cost table")
    try:
        record().estimate(costs)  # the table's own checks, before the script runs
    except (KeyError, ValueError, TypeError) as e:
        parser.error(f"--costs {path}: {e.args[0] if e.args else e}")
    return costs


def _run_script(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m qeltasim.insight",
        description="Run a Python script under a recording of its evaluator calls and print the summary "
                    "(or: python -m qeltasim.insight levels PRESET).",
    )
    guard = parser.add_mutually_exclusive_group()
    guard.add_argument("--checks", action="store_true", help="warn where values leave an algorithm's domain")
    guard.add_argument("--strict", action="store_true", help="as --checks, but raise DomainError instead")
    parser.add_argument("--noisy", metavar="SEED", type=int, help="add a real scheme's errors (ErrorModel(seed=SEED))")
    parser.add_argument("--precision", action="store_true", help="track each result's precision (needs --noisy)")
    parser.add_argument("--costs", metavar="FILE", help="estimate the run time from a JSON table of seconds per call")
    parser.add_argument("--keys", metavar="FILE", help="write the key manifest (JSON)")
    parser.add_argument("--json", metavar="FILE", help="write the whole record as JSON")
    parser.add_argument("--plot", metavar="FILE", help="draw the levels over the calls (needs matplotlib)")
    parser.add_argument("--html", metavar="FILE", help="write the report as one self-contained HTML page")
    parser.add_argument("--top", type=int, default=5, help="scopes and lines the summary lists (default 5)")
    parser.add_argument("script", help="the script to run")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="its arguments")
    options = parser.parse_args(argv)

    # Everything that can be refused is refused before the script runs, not after.
    if options.precision and options.noisy is None:
        parser.error("--precision needs an error model: add --noisy SEED")
    for flag, unavailable in (("--plot", _plot_unavailable), ("--html", _html_unavailable)):
        if getattr(options, flag[2:]) is not None:
            why = unavailable()
            if why:
                parser.error(f"{flag} {why}")
    costs = _load_costs(parser, options.costs) if options.costs else None
    script = options.script
    if not os.path.isfile(script):
        parser.error(f"no such script: {script}")

    sys.argv = [script, *options.args]
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
    status = 0
    with contextlib.ExitStack() as spans:
        if options.noisy is not None:
            spans.enter_context(noisy(ErrorModel(seed=options.noisy)))
        if options.strict:
            spans.enter_context(checks(strict=True))
        rec = spans.enter_context(record(checks=options.checks, precision=options.precision))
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
    if costs is not None:
        est = rec.estimate(costs)
        unpriced = f" (unpriced: {', '.join(est.unpriced)})" if est.unpriced else ""
        print(f"  estimate:     {est.seconds:.6g} s{unpriced}")
    if options.json:
        rec.to_json(options.json)
    if options.keys:
        keys = rec.keys
        if status != 0:  # the script did not complete: its manifest may miss what it never reached
            keys = dataclasses.replace(keys, failed=True)
        keys.save(options.keys)
    if options.plot:
        rec.plot_levels(options.plot)
    if options.html:
        rec.to_html(options.html, title=f"qeltasim insight: {os.path.basename(script)}")
    return status


def _run_levels(argv: Sequence[str]) -> int:
    import qeltasim as q

    parser = argparse.ArgumentParser(
        prog="python -m qeltasim.insight levels",
        description="Print the result level and the bootstraps of every approximation and the sort for each input "
                    "level, measured on the simulator.",
    )
    parser.add_argument("preset", help="a parameter preset, such as FGb or FVa")
    parser.add_argument("--not-ready", action="store_true", help="a context that is not made bootstrappable")
    parser.add_argument("--log-slots", type=int, default=3, help="log2 of the inputs' slot count (default 3)")
    parser.add_argument("--arguments", metavar="JSON",
                        help='other arguments per function, e.g. \'{"sign": {"numiter_g": 4}}\'')
    parser.add_argument("--json", metavar="FILE", help="also write the tables as JSON")
    options = parser.parse_args(argv)
    presets = [name for name in q.ParameterPreset.__members__ if name != "CUSTOM"]
    if options.preset not in presets:
        parser.error(f"unknown preset {options.preset!r}: one of {', '.join(presets)}")
    arguments: dict = {}
    if options.arguments:
        try:
            arguments = json.loads(options.arguments)
        except ValueError as e:
            parser.error(f"--arguments: {e}")
        if not isinstance(arguments, dict):
            parser.error("--arguments: expected a JSON object of function names to their keyword arguments")
    ctx = q.make_context(q.ParameterPreset.__members__[options.preset])
    if not options.not_ready and ctx.is_bootstrappable_parameter:
        q.make_bootstrappable(ctx)
    try:
        tables = levels(ctx, log_slots=options.log_slots, **arguments)
    except (TypeError, ValueError) as e:
        parser.error(str(e))
    print(format_tables(tables, ctx))
    if options.json:
        data = {name: {"min_input_level": t.min_input_level, "arguments": t.arguments, "refused": t.refused,
                       "steps": {str(level): list(step) for level, step in t.items()}} for name, t in tables.items()}
        with open(options.json, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
            f.write("\n")
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    # `levels` is the one subcommand; a script of that name runs as ./levels.
    if args and args[0] == "levels":
        return _run_levels(args[1:])
    return _run_script(args)


if __name__ == "__main__":
    sys.exit(main())
