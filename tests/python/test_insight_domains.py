"""The domains insight.checks() uses are where each algorithm, with the call's arguments, reaches its accuracy:
a warning for every input that misses it, none for one that meets it (a factor of 2 either side of a bound may
go either way); and warnings whose text stays the same from call to call."""
import math
import warnings

import numpy as np
import pytest

import qeltasim as q
from qeltasim import insight

A = q.math.approx
SIG = lambda x: 1.0 / (1.0 + np.exp(-x))  # noqa: E731


def absolute(want, tol):
    return lambda x, got: abs(got - want(x)) <= tol


def relative(want, tol):
    return lambda x, got: abs(got - want(x)) <= tol * abs(want(x))


GRID = 2.0 ** np.arange(-27.0, 27.0, 0.5)  # log scale, ratio sqrt(2): two steps make the factor-2 margin
# (name, call(env, ct, res), inputs, accurate(x, result))
CASES = [
    ("sign", lambda env, a, r: A.sign(env.eval, a, r), GRID[GRID < 3], absolute(np.sign, 1e-12)),
    ("sign-5-4", lambda env, a, r: A.sign(env.eval, a, r, 5, 4), GRID[GRID < 3], absolute(np.sign, 1e-12)),
    ("sign-8-2", lambda env, a, r: A.sign(env.eval, a, r, 8, 2), GRID[GRID < 3], absolute(np.sign, 1e-12)),
    ("sign-3-2", lambda env, a, r: A.sign(env.eval, a, r, 3, 2), GRID[GRID < 3], absolute(np.sign, 1e-12)),
    ("sign-negative", lambda env, a, r: A.sign(env.eval, a, r), -GRID[GRID < 3], absolute(np.sign, 1e-12)),
    ("compare", lambda env, a, r: A.compare(env.eval, a, env.encrypt([0.0] * 4), r), GRID[GRID < 3],
     absolute(lambda x: (np.sign(x) + 1) / 2, 5e-13)),
    ("min_max", lambda env, a, r: A.min_max(env.eval, env.encrypt([0.0] * 4), a, q.Ciphertext(env.ctx), r, 6, 3),
     np.r_[GRID[GRID < 3], 2.0 ** -np.arange(36.0, 44.0)], absolute(lambda x: x, 1e-12)),
    ("relu", lambda env, a, r: A.relu(env.eval, a, r), np.r_[-GRID[GRID < 3], GRID[GRID < 3]],
     absolute(lambda x: np.maximum(x, 0), 0.0174)),
    ("sigmoid", lambda env, a, r: A.sigmoid(env.eval, a, r), np.r_[-GRID[GRID < 32], GRID[GRID < 32]],
     absolute(SIG, 2e-6)),
    ("sigmoid-16", lambda env, a, r: A.sigmoid(env.eval, a, r, 12.0), np.r_[-GRID[GRID < 64], GRID[GRID < 64]],
     absolute(SIG, 7.3e-4)),
    ("discrete_equal_zero", lambda env, a, r: A.discrete_equal_zero(env.eval, a, r), np.arange(-80.0, 81.0, 5.0),
     absolute(lambda x: float(x == 0), 1e-12)),
    ("inverse", lambda env, a, r: A.inverse(env.eval, a, r), GRID, relative(lambda x: 1 / x, 1e-9)),
    ("inverse-small", lambda env, a, r: A.inverse(env.eval, a, r, greater_than_one=False), 2.0 ** np.arange(-27, 2, 0.5),
     relative(lambda x: 1 / x, 1e-9)),
    ("inverse-init-iter", lambda env, a, r: A.inverse(env.eval, a, r, init=2.0 ** -8, num_iter=9), GRID,
     relative(lambda x: 1 / x, 1e-9)),
    ("inverse-small-iter", lambda env, a, r: A.inverse(env.eval, a, r, init=2.0 ** -6, num_iter=20, greater_than_one=False),
     2.0 ** np.arange(-27, 2, 0.5), relative(lambda x: 1 / x, 1e-9)),
    ("sqrt_inverse", lambda env, a, r: A.sqrt_inverse(env.eval, a, r), GRID, relative(lambda x: x ** -0.5, 1e-9)),
    ("sqrt_inverse-small", lambda env, a, r: A.sqrt_inverse(env.eval, a, r, greater_than_one=False),
     2.0 ** np.arange(-27, 2, 0.5), relative(lambda x: x ** -0.5, 1e-9)),
    ("sqrt_inverse-iter", lambda env, a, r: A.sqrt_inverse(env.eval, a, r, num_iter=12), GRID,
     relative(lambda x: x ** -0.5, 1e-9)),
    ("sqrt", lambda env, a, r: A.sqrt(env.eval, a, r), GRID[GRID < 8], absolute(np.sqrt, 1e-12)),
    ("sqrt-iter", lambda env, a, r: A.sqrt(env.eval, a, r, 9), GRID[GRID < 8], absolute(np.sqrt, 1e-12)),
    ("log_e", lambda env, a, r: A.log_e(env.eval, a, r), 2.0 ** np.arange(-4, 30, 0.5), absolute(np.log, 1e-8)),
    ("log_e-small", lambda env, a, r: A.log_e(env.eval, a, r, greater_than_one=False), 2.0 ** np.arange(-30, 3, 0.5),
     absolute(np.log, 1e-8)),
    ("log_2-range", lambda env, a, r: A.log_2(env.eval, a, r, log_range=10), 2.0 ** np.arange(-4, 30, 0.5),
     absolute(np.log2, 1e-8 / math.log(2))),
    ("log-small-range", lambda env, a, r: A.log(env.eval, a, r, 3.0, 8, False), 2.0 ** np.arange(-30, 3, 0.5),
     absolute(lambda x: np.log(x) / math.log(3), 1e-8 / math.log(3))),
    ("inverse_wide", lambda env, a, r: A.inverse_wide(env.eval, a, r, 2.0 ** -18, 23, 2.0, 1), GRID,
     relative(lambda x: 1 / x, 1e-4)),
    ("sigmoid_wide", lambda env, a, r: A.sigmoid_wide(env.eval, a, r), 2.0 ** np.arange(-4, 20, 0.5),
     absolute(SIG, 1e-3)),
    ("sigmoid_wide-order", lambda env, a, r: A.sigmoid_wide(env.eval, a, r, 27.0, 4, 2.0), 2.0 ** np.arange(-4, 20, 0.5),
     absolute(SIG, 1e-3)),
    ("sigmoid_wide-rate", lambda env, a, r: A.sigmoid_wide(env.eval, a, r, 10.0, 4, 3.0), 2.0 ** np.arange(-4, 20, 0.5),
     absolute(lambda x: SIG(2.7 * x), 1e-3)),
    ("inverse_wide-3", lambda env, a, r: A.inverse_wide(env.eval, a, r, 2.0 ** -10, 12, 2.0, 3), GRID,
     relative(lambda x: 1 / x, 1e-4)),
    ("inverse_wide-none", lambda env, a, r: A.inverse_wide(env.eval, a, r, 2.0 ** -10, 12, 2.0, 0), GRID,
     relative(lambda x: 1 / x, 1e-4)),
    ("sqrt_inverse-init", lambda env, a, r: A.sqrt_inverse(env.eval, a, r, init=0.01, num_iter=8), GRID,
     relative(lambda x: x ** -0.5, 1e-9)),
    ("sqrt_inverse-negative-init", lambda env, a, r: A.sqrt_inverse(env.eval, a, r, init=-0.01, num_iter=8), GRID,
     relative(lambda x: x ** -0.5, 1e-9)),
    ("inverse-negative-init", lambda env, a, r: A.inverse(env.eval, a, r, init=-0.01, num_iter=8), GRID,
     relative(lambda x: 1 / x, 1e-9)),
]


def run_one(env, call, x):
    """Whether the check warned about the input x (in every slot), and the result."""
    ct = env.encrypt([float(x)] * 4)
    res = q.Ciphertext(env.ctx)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with insight.checks(max_abs=math.inf):
            call(env, ct, res)
    warned = any(w.category is insight.DomainWarning and w.message.kind == "domain" for w in seen)
    return warned, env.decrypt(res)[0].real


@pytest.mark.parametrize(("name", "call", "xs", "accurate"), CASES, ids=[c[0] for c in CASES])
def test_warns_exactly_where_the_accuracy_is_missed(fgb, name, call, xs, accurate):
    runs = [run_one(fgb, call, x) for x in xs]
    good = [bool(accurate(x, got)) for x, (_, got) in zip(xs, runs)]
    for i, (x, (warned, got)) in enumerate(zip(xs, runs)):
        if warned != good[i]:
            continue
        near = good[max(0, i - 2):i + 3]  # within a factor of 2 of a bound (neighbours on the log grids)
        assert not all(g == good[i] for g in near), (name, x, got, "warned" if warned else "silent")


def test_inverse_below_one_warns_where_it_fails(fgb):
    # With the defaults the scaled Newton iteration gets nowhere below about 3e-4.
    for x, expected in [(0.5, False), (1e-3, False), (1e-4, True), (1e-6, True), (1e-8, True)]:
        warned, _ = run_one(fgb, lambda env, a, r: A.inverse(env.eval, a, r, greater_than_one=False), x)
        assert warned == expected, x


def test_the_warning_carries_the_figures_and_a_stable_text(fgb):
    texts = []
    for values in ([0.0, 1.5, -3.0, 0.5], [2.0, 0.5, 0.5, 0.5]):
        ct = fgb.encrypt(values)
        with pytest.warns(insight.DomainWarning) as seen:
            with insight.checks(max_abs=math.inf):
                A.sign(fgb.eval, ct, q.Ciphertext(fgb.ctx))
        w = seen[0].message
        texts.append(str(w))
    assert texts[0] == texts[1]
    assert (w.function, w.kind, w.outside, w.slots, w.worst_index, w.worst_value) == ("sign", "domain", 1, 4, 0, 2.0)
    assert "1.06" in w.domain and w.domain.startswith("0, ")


def test_four_calls_from_one_line_warn_once(fgb):
    ct = fgb.encrypt([5.0, 0.5, 0.5, 0.5])
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("default")
        with insight.checks():
            for _ in range(4):
                A.sign(fgb.eval, ct, q.Ciphertext(fgb.ctx))
    assert len([w for w in seen if w.category is insight.DomainWarning]) == 1, [str(w.message) for w in seen]


def test_a_recording_keeps_the_findings(fgb):
    ct = fgb.encrypt([0.0, 1e-7, 0.5, 0.5])
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        with insight.record(checks=True) as rec:
            A.sign(fgb.eval, ct, q.Ciphertext(fgb.ctx))
            big = fgb.encrypt([4.0, 0.5, 0.5, 0.5], level=5)
            fgb.eval.bootstrap(big, big)
    kinds = [(f.function, f.kind, f.outside, f.worst_index) for f in rec.findings]
    assert kinds == [("sign", "domain", 1, 1), ("bootstrap", "bootstrap_range", 1, 0)]
    assert rec.findings[0].worst_value == 1e-7
    # Reported with the rest of the record.
    assert [(f["function"], f["worst_value"]) for f in rec.to_dict()["findings"]] == [("sign", [1e-7, 0.0]),
                                                                                    ("bootstrap", [4.0, 0.0])]
    assert "warned: sign: 1 of 4 slots outside" in rec.summary()


@pytest.mark.parametrize("values", [
    [0.0, 0.5, 1.0, 0.25],            # well apart
    [0.0, 1.2, 0.5, 0.25],            # spread beyond the comparison's reach
    [0.5, 0.5 + 1e-6, 0.2, 0.1],      # neighbours the comparison cannot tell apart
    [0.5, 0.5 + 1e-13, 0.2, 0.1],     # so close that mixing them costs less than 1e-12
    [0.3, 0.3, 0.1, 0.9],             # equal values come out as they are
], ids=["apart", "spread", "close", "closest", "equal"])
def test_sort_warns_exactly_when_it_misses(fgb, capfd, values):
    ct = fgb.encrypt(values)
    res = q.Ciphertext(fgb.ctx)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with insight.checks(max_abs=math.inf):
            q.math.sort.sort(fgb.eval, ct, res, 4, True)
    capfd.readouterr()
    warned = any(w.category is insight.DomainWarning and w.message.kind == "domain" for w in seen)
    error = np.max(np.abs(np.array(fgb.decrypt(res)).real - np.sort(values)))
    assert warned == (not error <= 1e-12), error



@pytest.mark.parametrize(("call", "message"), [
    (lambda env, a, r: A.sqrt(env.eval, a, r, 0), "Iterations must be positive."),
    (lambda env, a, r: A.sigmoid(env.eval, a, r, 16.5), "[approxSigmoid] Input range must be less or equal than 16.0"),
    (lambda env, a, r: A.sigmoid_wide(env.eval, a, r, 27.0, 11), "[approxSigmoidWide] domainExtensionOrder should be"),
], ids=["sqrt-no-iterations", "sigmoid-range", "sigmoid_wide-order"])
def test_arguments_the_algorithm_refuses_get_its_own_error(fgb, call, message):
    ct = fgb.encrypt([100.0, 0.5, 0.5, 0.5])
    with insight.checks(strict=True), pytest.raises(ValueError) as caught:
        call(fgb, ct, q.Ciphertext(fgb.ctx))
    assert type(caught.value) is ValueError and str(caught.value).startswith(message)
