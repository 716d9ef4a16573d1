"""qeltasim.insight.checks(): the domain of each approximation on entry, its results on exit, the divergence
watch on the program's own calls and the library's silent rules; warnings, or errors before anything is
written in strict mode."""
import math
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import qeltasim as q
from qeltasim import insight

P = q.ParameterPreset
A = q.math.approx
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def make(env, values, level=None):
    return env.encrypt(list(values), level)


def one(fn, **kw):
    return lambda env, a, b, res: fn(env.eval, a, res, **kw)


def two(fn):
    return lambda env, a, b, res: fn(env.eval, a, b, res)


NAN = float("nan")
# (call, first input's 4 values, second input's, or None) just inside and just outside each documented domain.
DOMAINS = [
    ("sign", one(A.sign), [-1.0, 1.0, 0.5, 0.0], [-1.0, 1.2, 0.5, 0.0], None),
    ("relu", one(A.relu), [-1.0, 1.0, 0.5, 0.0], [-1.0, 0.5, NAN, 0.0], None),
    ("compare", two(A.compare), [0.5, -0.5, 0.0, 1.0], [1.0, 0.5, 0.0, 1.0], [-0.5, 0.5, 0.0, 0.0]),
    ("min_max", lambda env, a, b, res: A.min_max(env.eval, a, b, res, res),
     [0.5, -0.5, 0.0, 1.0], [0.6, -0.5, 0.0, 1.0], [-0.5, 0.5, 0.0, 0.0]),
    ("discrete_equal_zero", one(A.discrete_equal_zero), [70.0, -70.0, 0.0, 3.0], [70.0, -71.0, 0.0, 3.0], None),
    ("discrete_equal_zero", one(A.discrete_equal_zero), [1.0, 2.0, 0.0, 3.0], [1.0, 2.5, 0.0, 3.0], None),
    ("discrete_equal", two(A.discrete_equal), [5.0, 7.0, 0.0, 1.0], [5.0, 7.25, 0.0, 1.0], [1.0, 2.0, 3.0, 4.0]),
    ("inverse", one(A.inverse), [1.0, 2.0 ** 18, 3.0, 1000.0], [0.1, 2.0, 3.0, 1000.0], None),
    ("inverse", one(A.inverse, greater_than_one=False), [0.01, 0.99, 0.5, 0.25], [0.01, 2.5, 0.5, 0.25], None),
    ("inverse_wide", one(A.inverse_wide, init=2.0 ** -10, num_iter=12, de_rate=2.0, de_iter_num=3),
     [2.0, 10.0, 3.0, 4.0], [2.0, 30.0, 3.0, 4.0], None),
    ("sqrt", one(A.sqrt), [0.001, 2.9, 1.0, 2.0], [0.001, 3.0, 1.0, 2.0], None),
    ("sqrt_inverse", one(A.sqrt_inverse), [1.0, 2.0 ** 18, 4.0, 9.0], [1.0, 2.0 ** 20, 4.0, 9.0], None),
    ("sqrt_inverse", one(A.sqrt_inverse, greater_than_one=False), [0.01, 0.99, 0.5, 0.25],
     [0.0, 0.99, 0.5, 0.25], None),
    ("sigmoid", one(A.sigmoid), [-8.0, 8.0, 0.0, 3.0], [-8.5, 8.0, 0.0, 3.0], None),
    ("sigmoid", one(A.sigmoid, range=16.0), [-16.0, 16.0, 0.0, 3.0], [-16.5, 16.0, 0.0, 3.0], None),
    ("sigmoid_wide", one(A.sigmoid_wide), [-27.0, 3e4, 0.0, 3.0], [-1e5, 27.0, 0.0, 3.0], None),
    ("log_e", one(A.log_e), [1.0, 2.0 ** 18, 2.0, 3.0], [0.5, 2.0 ** 18, 2.0, 3.0], None),
    ("log_2", one(A.log_2, greater_than_one=False), [2.0 ** -18, 1.0, 0.5, 0.25], [2.0 ** -19, 1.0, 0.5, 0.25],
     None),
    ("log", one(A.log, base=3.0, log_range=10), [1.0, 1024.0, 2.0, 3.0], [1.0, 1e5, 2.0, 3.0], None),
    ("sort", lambda env, a, b, res: q.math.sort.sort(env.eval, a, res, 4, True),
     [0.0, 1.0, 0.5, 0.25], [-0.5, 0.75, 0.5, 0.25], None),
]


def inputs(env, values, other):
    return make(env, values), (make(env, other) if other is not None else None)


@pytest.mark.parametrize(("name", "call", "inside", "outside", "other"), DOMAINS,
                         ids=[f"{d[0]}-{i}" for i, d in enumerate(DOMAINS)])
def test_domains(fgb, capfd, name, call, inside, outside, other):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with insight.checks(max_abs=math.inf):
            a, b = inputs(fgb, inside, other)
            call(fgb, a, b, q.Ciphertext(fgb.ctx))
    assert [getattr(w.message, "detail", str(w.message)) for w in seen if w.category is insight.DomainWarning] == []

    a, b = inputs(fgb, outside, other)
    with pytest.warns(insight.DomainWarning) as seen:
        with insight.checks(max_abs=math.inf):
            call(fgb, a, b, q.Ciphertext(fgb.ctx))
    first = seen[0].message.detail
    assert first.startswith(f"{name}: 1 ") and ("outside" in first or "apart" in first), first
    assert "test_insight_checks.py:" in first and seen[0].filename == __file__

    # Strict: refused before anything is written.
    res = q.Ciphertext(fgb.ctx)
    fgb.eval.level_down(res, 7, res)
    with insight.checks(strict=True, max_abs=math.inf), pytest.raises(insight.DomainError, match=f"^{name}: 1 "):
        call(fgb, a, b, res)
    assert res.level == 7 and not np.any(fgb.decrypt(res))
    capfd.readouterr()


def test_worst_slot_and_counts_are_named(fgb):
    a = make(fgb, [0.0, 1.5, -3.0, 0.5, NAN, 0.0, 0.0, 0.0])
    with pytest.warns(insight.DomainWarning) as seen:
        with insight.checks(max_abs=math.inf):
            A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))
    detail = seen[0].message.detail
    assert detail.startswith("sign: 3 of 8 slots outside 0, [-1.06348, -3.4485") and "(worst: slot 4 = nan) at " in detail


# (call, the other slots' value, one slot's outlier): the entry checks' one-pass bounds, symmetric (sign) or not.
OUTLIERS = [
    ("sign", one(A.sign), 0.5, 1.5), ("sign", one(A.sign), -0.5, -1.5), ("sign", one(A.sign), 0.5, NAN),
    ("sign", one(A.sign), 0.5, complex(0.5, 0.5)), ("sign", one(A.sign), 0.5, complex(0.5, NAN)),
    ("inverse", one(A.inverse), 3.0, 0.1), ("inverse", one(A.inverse), 3.0, NAN),
    ("inverse", one(A.inverse), 3.0, complex(3.0, 1.0)),
]


@pytest.mark.parametrize(("name", "call", "fill", "outlier"), OUTLIERS)
def test_one_outlier_is_found_in_every_slot(fgb, name, call, fill, outlier):
    """The passes that clear most calls take the slots several at a time: one slot outside, wherever it sits
    among 64 (or the last of 4), is the call's only finding."""
    for count, at in [(64, at) for at in range(64)] + [(4, 3)]:
        values = [fill] * count
        values[at] = outlier
        with insight.checks(strict=True, max_abs=math.inf), pytest.raises(
                insight.DomainError, match=rf"^{name}: 1 of {count} slots outside .*\(worst: slot {at} = "):
            call(fgb, make(fgb, values), None, q.Ciphertext(fgb.ctx))


@pytest.mark.parametrize("outlier", [2.0, -2.0, 2j, -2j])
def test_one_large_result_is_found_in_every_slot(fgb, outlier):
    res = q.Ciphertext(fgb.ctx)
    for at in range(64):
        values = [0.5] * 64
        values[at] = outlier
        a = make(fgb, values)
        with pytest.warns(insight.DomainWarning) as seen:
            with insight.checks():
                fgb.eval.mult(a, 1e6, res)
        assert [w.message.detail for w in seen][0].startswith(
            f"mult: 1 of 64 result slots exceed 1e+06 in magnitude (largest: slot {at} ="), at


def test_one_warning_per_call_site_in_a_loop(fgb):
    a = make(fgb, [2.0, 0.0, 0.0, 0.0])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("default")
        with insight.checks(max_abs=math.inf):
            for _ in range(3):
                A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))
    assert len([w for w in seen if "slots outside" in getattr(w.message, "detail", str(w.message))]) == 1


def test_results_that_are_not_finite(fgb):
    a = make(fgb, [0.5, 5.0, 0.0, 0.0])
    with pytest.warns(insight.DomainWarning) as seen:
        with insight.checks():
            A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))
    texts = [w.message.detail for w in seen if hasattr(w.message, "detail")]
    # The results of inputs outside the domain are that finding's, not one of their own.
    assert len(texts) == 1 and texts[0].startswith("sign: 1 of 4 slots outside"), texts
    with pytest.warns(insight.DomainWarning) as seen:
        with insight.checks():
            fgb.eval.mult(a, 1e300, a)
            fgb.eval.mult(a, a, a)
    assert any(w.message.detail.startswith("mult: 2 of 4 result slots are not finite (first: slot 0") for w in seen)


def test_the_divergence_watch_fires_on_a_training_loop_that_drifts(fgb):
    # w <- w + rate * w * x: each step multiplies by 3; past 1e6 the watch names the step that crossed.
    w, x = make(fgb, [0.5, 0.25, 0.1, 1.0]), make(fgb, [2.0, 2.0, 2.0, 2.0])
    grown = q.Ciphertext(fgb.ctx)
    with pytest.warns(insight.DomainWarning) as seen:
        with insight.checks():
            for step in range(14):
                fgb.eval.mult(w, x, grown)
                fgb.eval.add(w, grown, w)
                if w.level < 4:
                    fgb.eval.bootstrap(w, w)
    (warning,) = [s for s in seen if "exceed" in str(s.message)]
    assert warning.message.detail.startswith("mult: 1 of 4 result slots exceed 1e+06 in magnitude (largest: slot 3")
    # 2 * 3^12 > 1e6 > 3^12: the thirteenth step's product crossed; later calls, their operands beyond, stay quiet.
    assert warning.lineno == sys._getframe().f_lineno - 7


def test_silent_rules(fgb):
    a = make(fgb, [0.5, 0.25, 0.0, 1.0])
    with pytest.warns(insight.DomainWarning, match=r"^mult: a constant within 1e-8 of a Gaussian integer is applied "
                                                   r"as that integer"):
        with insight.checks():
            fgb.eval.mult(a, 5e-9, a)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with insight.checks():
            fgb.eval.mult(a, 3.0, a)   # an integer is meant as one
            fgb.eval.mult(a, 0.5, a)

    ct = q.Ciphertext(fgb.ctx)  # a new ciphertext sits at chainLength - 1, above the encryption level
    fgb.eval.add(ct, 2.0, ct)
    with insight.checks(strict=True), pytest.raises(insight.DomainError,
                                                    match=r"^inverse: the input is at level 24, above the encryption "
                                                          r"level 12"):
        A.inverse(fgb.eval, ct, q.Ciphertext(fgb.ctx))


def test_record_checks_and_nothing_without(fgb):
    a = make(fgb, [2.0, 0.0, 0.0, 0.0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))  # no checks: the library's silence
        with insight.record():
            A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))
    with pytest.warns(insight.DomainWarning):
        with insight.record(checks=True) as rec:
            A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))
    assert rec.counts["mult"] > 0


# (refused call, what refuses it): before the operation runs, after it, on an approximation's entry and exit.
REFUSALS = [
    (lambda env, a, out: env.eval.mult(a, 2.000000001, out), "mult", None, "the constant 2"),
    (lambda env, a, out: env.eval.add(a, a, out), "add", None, "result slots exceed"),
    (lambda env, a, out: A.sigmoid(env.eval, a, out), None, "sigmoid", "slots outside"),
]


@pytest.mark.parametrize(("call", "operation", "algorithm", "text"), REFUSALS, ids=["begin", "end", "enter"])
def test_a_strict_refusal_is_recorded_as_a_failure_with_its_text(fgb, call, operation, algorithm, text):
    a = make(fgb, [6e5, 0.5, 0.0, 1.0])
    with insight.record() as rec, insight.checks(strict=True):
        fgb.eval.add(a, 0.0, a)
        with pytest.raises(insight.DomainError, match=text) as err:
            call(fgb, a, q.Ciphertext(fgb.ctx))
    (failure,) = rec.failures
    assert (failure.operation, failure.algorithm, failure.kind) == (operation, algorithm, "DomainError")
    assert failure.text == str(err.value)
    assert failure.levels == (a.level,) * (2 if operation == "add" else 1)
    if operation is not None:
        assert [e.error is None for e in rec.events] == [True, False] and rec.events[1].error == failure
        assert rec.by_scope[()].failures == 1
    assert rec.keys.failed


def test_checks_arguments():
    with pytest.raises(ValueError):
        insight.checks(max_abs=0)
    with pytest.raises(TypeError):
        insight.checks(strict=1)
    assert issubclass(insight.DomainWarning, UserWarning) and issubclass(insight.DomainError, ValueError)


@pytest.mark.parametrize("name", ["demo.py", "stats.py", "logistic_regression.py", "compare_sort.py",
                                  "minimal_keys.py"])
def test_the_examples_run_warning_free_under_checks(name):
    program = (
        "import runpy, sys, warnings\n"
        "from qeltasim import insight\n"
        "warnings.simplefilter('error', insight.DomainWarning)\n"
        f"sys.argv = [{str(EXAMPLES / name)!r}]\n"
        "with insight.checks():\n"
        f"    runpy.run_path({str(EXAMPLES / name)!r}, run_name='__main__')\n"
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-3000:]
