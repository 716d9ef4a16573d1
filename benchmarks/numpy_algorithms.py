"""The benchmarked algorithms written in NumPy: the operation sequences of the library, one NumPy call per
evaluator operation, into preallocated outputs.

This is what a user would otherwise write, and written well: complex128 arrays, every result into a buffer
made once and reused from call to call (no allocation, no page fault on the timed path), levels tracked in
Python so that the bootstraps happen where the library's happen. The bench checks once that each gives the
library's values within 1e-12 and the library's result level, so both sides do the same work.

A bootstrap is the real part (imaginary parts set to zero) and the preset's level after bootstrapping.
"""
import math

import numpy as np

MIN_LEVEL_FOR_BOOTSTRAP = 3


class Ct:
    """A value vector with its level."""

    __slots__ = ("v", "level")

    def __init__(self, n, level=0):
        self.v = np.zeros(n, dtype=np.complex128)
        self.level = level


def _round(c):
    """std::round: halves away from zero."""
    return math.copysign(math.floor(abs(c) + 0.5), c)


class Evaluator:
    """One NumPy call per evaluator operation; `out` may be an operand."""

    def __init__(self, n, level_after_bootstrap, top_level, encryption_level=None):
        self.n = n
        self.level_after_bootstrap = level_after_bootstrap
        self.top_level = top_level  # the level of a fresh temporary (chainLength - 1)
        self.encryption_level = level_after_bootstrap if encryption_level is None else encryption_level
        self.scratch = np.empty(n, dtype=np.complex128)
        self._temps = {}

    def temp(self, name):
        """A buffer made on first use and reused by later calls, at the level of a fresh temporary."""
        t = self._temps.get(name)
        if t is None:
            t = self._temps[name] = Ct(self.n)
        t.level = self.top_level
        return t

    def copy(self, a, out):
        np.copyto(out.v, a.v)
        out.level = a.level

    def add(self, a, b, out):
        if isinstance(b, Ct):
            np.add(a.v, b.v, out=out.v)
            out.level = min(a.level, b.level)
        else:
            np.add(a.v, b, out=out.v)
            out.level = a.level

    def sub(self, a, b, out):
        if isinstance(b, Ct):
            np.subtract(a.v, b.v, out=out.v)
            out.level = min(a.level, b.level)
        else:
            np.subtract(a.v, b, out=out.v)
            out.level = a.level

    def mult(self, a, b, out):
        if isinstance(b, Ct):
            np.multiply(a.v, b.v, out=out.v)
            out.level = min(a.level, b.level) - 1
        elif isinstance(b, np.ndarray):  # a mask (a message)
            np.multiply(a.v, b, out=out.v)
            out.level = a.level - 1
        elif abs(b - _round(b)) <= 1e-8:  # within 1e-8 of an integer: that integer, and no level spent
            np.multiply(a.v, _round(b), out=out.v)
            out.level = a.level
        else:
            np.multiply(a.v, b, out=out.v)
            out.level = a.level - 1

    def square(self, a, out):
        np.multiply(a.v, a.v, out=out.v)
        out.level = a.level - 1

    def negate(self, a, out):
        np.negative(a.v, out=out.v)
        out.level = a.level

    def i_mult(self, a, out):
        np.multiply(a.v, 1j, out=out.v)
        out.level = a.level

    def conjugate(self, a, out):
        np.conjugate(a.v, out=out.v)
        out.level = a.level

    def left_rotate(self, a, k, out):
        n = self.n
        k %= n
        src = a.v
        if out is a:
            np.copyto(self.scratch, a.v)
            src = self.scratch
        out.v[:n - k] = src[k:]
        out.v[n - k:] = src[:k]
        out.level = a.level

    def right_rotate(self, a, k, out):
        self.left_rotate(a, (self.n - k % self.n) % self.n, out)

    def bootstrap(self, a, out):
        """The real form."""
        if out is a:
            a.v.imag[:] = 0.0
        else:
            np.copyto(out.v, a.v.real)
        out.level = self.level_after_bootstrap

    def bootstrap_complex(self, a, out):
        if out is not a:
            np.copyto(out.v, a.v)
        out.level = self.level_after_bootstrap

    def bootstrap_if_below(self, x, k):
        if x.level < MIN_LEVEL_FOR_BOOTSTRAP + k:
            self.bootstrap(x, x)


# --- sign and compare --------------------------------------------------------------------------------------

SIGN_G = (4589.0, -16577.0, 25614.0, 0.0009765625, -12.55859375)
SIGN_F = (35.0, -35.0, 21.0, 0.0625, -0.3125)


def sign(ev, op, res, numiter_g=8, numiter_f=3):
    x, x2, x4, acc, tmp = (ev.temp("sign." + s) for s in ("x", "x2", "x4", "acc", "tmp"))
    ev.copy(op, x)
    for c1, c3, c5, s, c7 in [SIGN_G] * numiter_g + [SIGN_F] * numiter_f:
        ev.bootstrap_if_below(x, 3)
        ev.square(x, x2)
        ev.square(x2, x4)
        ev.mult(x2, c3, acc)
        ev.mult(x4, c5, tmp)
        ev.add(acc, tmp, acc)
        ev.add(acc, c1, acc)
        ev.mult(x, s, tmp)
        ev.mult(acc, tmp, acc)
        ev.mult(x, c7, tmp)
        ev.mult(tmp, x2, tmp)
        ev.mult(tmp, x4, tmp)
        ev.add(acc, tmp, x)
    ev.copy(x, res)


def compare(ev, op1, op2, res, numiter_g=8, numiter_f=3):
    ev.sub(op1, op2, res)
    sign(ev, res, res, numiter_g, numiter_f)
    ev.bootstrap_if_below(res, 1)
    ev.add(res, 1.0, res)
    ev.mult(res, 0.5, res)


def min_max(ev, op1, op2, mn, mx, numiter_g=8, numiter_f=3):
    c, d = ev.temp("mm.c"), ev.temp("mm.d")
    compare(ev, op1, op2, c, numiter_g, numiter_f)
    ev.sub(op1, op2, d)
    ev.bootstrap_if_below(c, 1)
    ev.bootstrap_if_below(d, 1)
    ev.mult(d, c, d)
    ev.bootstrap_if_below(d, 1)
    ev.add(op2, d, c)
    ev.sub(op1, d, d)
    ev.copy(c, mx)
    ev.copy(d, mn)


# --- discrete equality ---------------------------------------------------------------------------------

def _refresh_together(ev, s, c, t):
    """s and c through one complex bootstrap as s + i c."""
    ev.i_mult(c, t)
    ev.add(t, s, t)
    ev.bootstrap_complex(t, t)
    ev.conjugate(t, c)
    ev.add(c, t, s)
    ev.sub(c, t, c)
    ev.i_mult(c, c)
    ev.mult(s, 0.5, s)
    ev.mult(c, 0.5, c)


def discrete_equal_zero(ev, op, res):
    """sinc(z) by Taylor start and six double-angle steps, then the sign of sinc - 1/2."""
    s, c, t = (ev.temp("eq." + n) for n in ("s", "c", "t"))
    ev.mult(op, math.pi / 64.0, s)
    ev.bootstrap_if_below(s, 4)
    ev.mult(s, s, t)
    ev.mult(t, 0.008333333333333333, s)
    ev.add(s, -0.16666666666666666, s)
    ev.mult(s, t, s)
    ev.add(s, 1.0, s)
    ev.mult(t, 0.041666666666666664, c)
    ev.add(c, -0.5, c)
    ev.mult(c, t, c)
    ev.add(c, 1.0, c)
    for _ in range(6):
        if s.level < MIN_LEVEL_FOR_BOOTSTRAP + 1:
            _refresh_together(ev, s, c, t)
        ev.mult(s, c, s)
        ev.square(c, c)
        ev.mult(c, 2.0, c)
        ev.add(c, -1.0, c)
    ev.sub(s, 0.5, s)
    sign(ev, s, s, 1, 2)
    ev.add(s, 1.0, s)
    ev.bootstrap_if_below(s, 1)
    ev.mult(s, 0.5, s)
    ev.copy(s, res)


# --- square root -------------------------------------------------------------------------------------------

def sqrt(ev, op, res, num_iter=17):
    """Wilkes' coupled iteration: a <- a(1 - c/2), c <- c^2 (c - 3)/4 from a = x, c = x - 1."""
    c, w = ev.temp("sqrt.c"), ev.temp("sqrt.w")
    ev.copy(op, res)
    ev.sub(op, 1.0, c)
    for _ in range(num_iter):
        ev.bootstrap_if_below(res, 2)
        ev.bootstrap_if_below(c, 2)
        ev.mult(c, 0.5, w)
        ev.negate(w, w)
        ev.add(w, 1.0, w)
        ev.mult(res, w, res)
        ev.sub(c, 3.0, w)
        ev.mult(w, 0.25, w)
        ev.square(c, c)
        ev.mult(c, w, c)


def sqrt_inverse(ev, op, res, init=2.0 ** -9, num_iter=20):
    """The greater-than-one inverse square root: y <- s y^3 + 1.5 y with s = -x/2, from y0 = init."""
    s, y, tmp, u = (ev.temp("isqrt." + n) for n in ("s", "y", "tmp", "u"))
    ev.mult(op, -0.5, s)
    for i in range(num_iter):
        if i == 0:
            ev.mult(s, init * init * init, tmp)
            ev.add(tmp, 1.5 * init, y)
            continue
        ev.bootstrap_if_below(y, 2)
        ev.mult(s, y, tmp)
        ev.mult(y, y, u)
        ev.mult(tmp, u, tmp)
        ev.mult(y, 1.5, u)
        ev.add(tmp, u, y)
    ev.copy(y, res)


# --- sigmoid -----------------------------------------------------------------------------------------------

SIGMOID_S8 = (0.619056125, -0.1682652729, 0.0708682515, -0.0321248262, 0.0148256765, -0.0068753696,
              0.0031927992, -0.0014832604, 0.0006891477, -0.0003202001, 0.0001487766, -6.91272e-05,
              3.21191e-05, -1.49238e-05, 6.9342e-06, -4.109e-06)


def sigmoid(ev, op, res):
    """Range 8: x = op/8, the Chebyshev basis by doubling up to T_32, each term c_k T_k added as T_k is made."""
    x = ev.temp("sig.x")
    tmp = ev.temp("sig.tmp")
    ev.mult(op, 1.0 / 8.0, x)
    ev.bootstrap_if_below(x, 6)
    coeff = [0.5] + [0.0] * 31
    coeff[1::2] = SIGMOID_S8

    def term(k, t):
        if k < 32:
            ev.mult(t, coeff[k], tmp)
            ev.add(res, tmp, res)

    basis = {1: x}
    kept = 16  # the entries later passes read; those of the last pass share one buffer
    last = ev.temp("sig.last")

    def entry(k):
        if k <= kept:
            basis[k] = ev.temp(f"sig.t{k}")
            return basis[k]
        return last

    w = entry(2)
    ev.mult(x, x, w)
    ev.add(w, w, w)
    ev.sub(w, 1.0, w)
    ev.mult(x, coeff[1], res)
    ev.add(res, coeff[0], res)
    term(2, w)
    for i in range(1, 5):
        q = 1 << i
        for j in range(1, q):
            w = entry(q + j)
            ev.mult(basis[q], basis[j], w)
            ev.add(w, w, w)
            ev.sub(w, basis[q - j], w)
            term(q + j, w)
        w = entry(2 * q)
        ev.square(basis[q], w)
        ev.add(w, w, w)
        ev.sub(w, 1.0, w)
        term(2 * q, w)


RELU = (0.0173448638, 0.5, 1.90490472, 1.07844409e-14, -5.18168132, -2.6411996e-14, 6.85988028, 1.61648617e-14,
        -3.11779341)


def relu(ev, op, res):
    """One polynomial of degree 8 in x^2 and x^4."""
    a = RELU
    x, x2, x4, tmp = (ev.temp("relu." + n) for n in ("x", "x2", "x4", "tmp"))
    ev.copy(op, x)
    ev.bootstrap_if_below(x, 4)
    ev.square(x, x2)
    ev.square(x2, x4)
    ev.mult(x4, a[8], res)
    ev.mult(x, a[7], tmp)
    ev.add(tmp, a[6], tmp)
    ev.mult(tmp, x2, tmp)
    ev.add(res, tmp, res)
    ev.mult(x, a[5], tmp)
    ev.add(tmp, a[4], tmp)
    ev.add(res, tmp, res)
    ev.mult(res, x4, res)
    ev.mult(x, a[3], tmp)
    ev.add(tmp, a[2], tmp)
    ev.mult(tmp, x2, tmp)
    ev.add(res, tmp, res)
    ev.mult(x, a[1], tmp)
    ev.add(tmp, a[0], tmp)
    ev.add(res, tmp, res)


# --- inverse -----------------------------------------------------------------------------------------------

def _newton_step(ev, e, w, z):
    ev.mult(e, w, e)
    ev.negate(e, w)
    ev.add(w, 2.0, w)
    ev.mult(z, w, z)


def inverse(ev, op, res, init=2.0 ** -18, num_iter=23, threshold=None):
    """The greater-than-one inverse: Newton blocks sized by the level, each ending at the bootstrap minimum."""
    threshold = ev.encryption_level if threshold is None else threshold
    if op.level < threshold:
        raise NotImplementedError("extended bootstrap of the input")  # the benchmark input is at the threshold
    a = op
    z, e, w = ev.temp("inv.z"), ev.temp("inv.e"), ev.temp("inv.w")
    t = max(a.level - MIN_LEVEL_FOR_BOOTSTRAP - 2, 0)
    done = 0
    while done < num_iter:
        if z.level < a.level:
            ev.bootstrap(z, z)
        last = done != 0 and num_iter - done <= t
        if done == 0:  # the opening block, from y0 = init
            ev.mult(a, init, e)
            ev.negate(e, w)
            ev.add(w, 2.0, w)
            ev.mult(w, init, z)
        else:  # a continuation block, from the bootstrapped z
            ev.mult(a, z, e)
            ev.negate(e, w)
            ev.add(w, 2.0, w)
            ev.mult(w, z, z)
        for _ in range(num_iter - done if last else t):
            _newton_step(ev, e, w, z)
        if last:
            break
        done += t + 1
    ev.copy(z, res)


# --- logarithm ---------------------------------------------------------------------------------------------

LOG_COEFFICIENTS = (
    -0.78082780989, 0.95518286632, -0.22808995415, 0.072613801481, -0.02599008473, 0.0098854881722,
    -0.0038322169284, 0.0013320451263, -0.00067670146202, 0.00057454951269, -0.00024694765055, 0.00010719062667,
    -4.6866237587e-05, 2.0526763511e-05, -8.8063178062e-06, 3.2676337823e-06, -9.1585420985e-07, 8.2333188876e-07,
    -3.7134848934e-07, 1.6796501089e-07, -7.6091284922e-08, 3.4357080504e-08, -1.5112794325e-08, 5.706379846e-09,
    -3.3053920258e-09, 3.0309707979e-09, -1.3918880996e-09, 6.4013718168e-10, -2.9480166942e-10, 1.3594371572e-10,
    -6.2760133073e-11, 3.6922291193e-11)


def eighth_root_inverse(ev, op, res, init, num_iter=21, threshold=None):
    threshold = ev.encryption_level if threshold is None else threshold
    if op.level < threshold:
        raise NotImplementedError("extended bootstrap of the input")
    s, y, e, u = (ev.temp("root." + n) for n in ("s", "y", "e", "u"))
    ev.mult(op, -0.125, s)
    for i in range(num_iter):
        if i == 0:
            ev.mult(s, math.pow(init, 9.0), e)
            ev.add(e, init * 1.125, y)
            continue
        ev.bootstrap_if_below(y, 4)
        ev.square(y, u)
        ev.square(u, u)
        ev.mult(s, u, e)
        ev.mult(u, y, u)
        ev.mult(e, u, e)
        ev.mult(y, 1.125, u)
        ev.add(e, u, y)
    ev.copy(y, res)


def log_e(ev, op, res, log_range=18, scale=1.0):
    """The greater-than-one natural logarithm: e = x^(-1/8), then the chunked Chebyshev expansion of ln e."""
    e = ev.temp("log.e")
    eighth_root_inverse(ev, op, e, math.pow(2.0, -float(log_range) * 0.125), 21)
    factor = -8.0 * scale
    c = [k * factor for k in LOG_COEFFICIENTS]
    ev.bootstrap_if_below(e, 6)
    T = [None] + [ev.temp(f"log.b{i}") for i in range(1, 8)]
    ev.sub(e, 0.5625, T[1])
    ev.mult(T[1], 2.2857142857142856, T[1])
    for i in range(2, 8):
        if i % 2 == 1:
            h = (i - 1) // 2
            ev.mult(T[h + 1], T[h], T[i])
            ev.mult(T[i], 2.0, T[i])
            ev.sub(T[i], T[1], T[i])
        else:
            ev.square(T[i // 2], T[i])
            ev.mult(T[i], 2.0, T[i])
            ev.sub(T[i], 1.0, T[i])
    G = [ev.temp("log.g0"), ev.temp("log.g1")]
    for i in range(2):
        ev.square(T[4] if i == 0 else G[i - 1], G[i])
        ev.mult(G[i], 2.0, G[i])
        ev.sub(G[i], 1.0, G[i])
    acc, tmp, u = ev.temp("log.acc"), ev.temp("log.tmp"), ev.temp("log.u")
    for j in range(3):
        ev.mult(T[7], c[8 * j + 7], acc)
        for k in range(6, 0, -1):
            ev.mult(T[k], c[8 * j + k], tmp)
            ev.add(acc, tmp, acc)
        if j == 0:
            ev.add(acc, c[0], res)
            continue
        ev.add(acc, c[8 * j], acc)
        for b in range(2):
            if (j >> b) & 1:
                ev.mult(acc, G[b], acc)
        ev.add(res, acc, res)
    ev.mult(T[1], c[31], u)
    ev.mult(u, T[2], tmp)
    ev.mult(tmp, T[4], tmp)
    ev.mult(tmp, 4.0, acc)
    ev.mult(u, T[4], tmp)
    ev.mult(tmp, 2.0, tmp)
    ev.sub(acc, tmp, acc)
    ev.sub(acc, u, acc)
    ev.mult(T[2], c[30], u)
    ev.mult(u, T[4], tmp)
    ev.mult(tmp, 2.0, tmp)
    ev.add(acc, tmp, acc)
    ev.sub(acc, u, acc)
    ev.mult(T[2], c[29] * 2.0, tmp)
    ev.mult(tmp, T[3], tmp)
    ev.add(acc, tmp, acc)
    ev.mult(T[1], c[29], tmp)
    ev.sub(acc, tmp, acc)
    for k in range(4, 0, -1):
        ev.mult(T[k], c[24 + k], tmp)
        ev.add(acc, tmp, acc)
    ev.add(acc, c[24], acc)
    ev.mult(acc, G[0], acc)
    ev.mult(acc, G[1], acc)
    ev.add(res, acc, res)


# --- sort --------------------------------------------------------------------------------------------------

class Sorter:
    """The bitonic network of the library on vectors of `slots` logical slots (replicated over ev.n)."""

    def __init__(self, ev, slots):
        self.ev = ev
        self.slots = slots
        self.index = np.arange(ev.n, dtype=np.int64) % slots
        self.bits = np.empty(ev.n, dtype=np.int64)
        self.mask = np.empty(ev.n, dtype=np.complex128)
        self.pattern = np.empty(ev.n, dtype=np.complex128)

    def _pair_mask(self, d):
        np.floor_divide(self.index, d, out=self.bits)
        np.bitwise_and(self.bits, 1, out=self.bits)
        np.equal(self.bits, 0, out=self.mask.real, casting="unsafe")
        self.mask.imag[:] = 0.0

    def _sign_pattern(self, b):
        np.floor_divide(self.index, 2 * b, out=self.bits)
        np.bitwise_and(self.bits, 1, out=self.bits)
        np.multiply(self.bits, 2.0, out=self.pattern.real, casting="unsafe")
        self.pattern.real -= 1.0
        self.pattern.imag[:] = 0.0

    def _flip(self, x):
        self.ev.bootstrap_if_below(x, 1)
        self.ev.mult(x, self.pattern, x)

    def unit_sort(self, x, d, b, flip, ascent):
        ev = self.ev
        cmp, t, a, e, v0, v1 = (ev.temp("sort." + s) for s in ("cmp", "t", "a", "e", "v0", "v1"))
        self._pair_mask(d)
        if flip:
            self._sign_pattern(b)
            self._flip(x)
        ev.left_rotate(x, d, t)
        ev.bootstrap_if_below(t, 1)
        ev.mult(t, self.mask, t)
        compare(ev, x, t, cmp, 6, 3)
        ev.bootstrap_if_below(x, 2)
        ev.bootstrap_if_below(cmp, 1)
        ev.mult(x, self.mask, a)
        ev.left_rotate(x, d, x)
        ev.mult(x, self.mask, e)
        larger, smaller = (v1, v0) if ascent else (v0, v1)
        ev.sub(a, e, larger)
        ev.mult(cmp, larger, larger)
        ev.add(larger, e, larger)
        ev.add(a, e, smaller)
        ev.sub(smaller, larger, smaller)
        ev.copy(v0, x)
        ev.right_rotate(v1, d, v1)
        ev.add(x, v1, x)
        if flip:
            self._flip(x)

    def sort(self, op, res, n, ascent):
        self.ev.copy(op, res)
        k = int(math.ceil(math.log2(n)))
        for p in range(k):
            b = 1 << p
            d = 1 << p
            while d >= 1:
                self.unit_sort(res, d, b, p != k - 1, ascent)
                d //= 2
