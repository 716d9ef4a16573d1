"""A NumPy model of the evaluator, exact to the bit, and the approximation algorithms written on it.

Use it as an oracle: run the same sequence of operations here and on the library and compare values
(bit for bit), level and rescale counter.

The evaluator part is small and meant to stay stable:

* `Ct` is a ciphertext record: real and imaginary parts as float64 arrays (the full stored vector,
  every replica), level, rescale counter and log slots.
* `Params` says what bootstrapping depends on: the preset, its encryption level and whether the
  context was made bootstrappable. `Params.of("FGb")` gives the preset's own values.
* The operations are functions named like the library's (`add`, `sub`, `mult`, `square`, `negate`,
  `i_mult`, `conjugate`, `integer_mult`, `mult_without_rescale`, `rescale`, `level_down`,
  `bootstrap`, `bootstrap_if_below`). They never modify their operands; each returns a new `Ct`.
  A second operand is a `Ct` or a number (int, float or complex), as in the library.
* Products use the evaluator's real formulas spelled out on real arrays. NumPy's complex multiply is
  not bit-exact when it writes into an operand, so it is never used.
* The errors the algorithms can meet are raised with the library's texts and kinds (ValueError for
  invalid arguments, RuntimeError for logic errors).

`encrypt`, `slots` and `decrypt_parts` move values between Python lists and records the way the
encryptor and decryptor do (replicas spread over the full vector, decoding sums the replicas in
order and divides by their number).
"""
import dataclasses
import math

import numpy as np

MIN_LEVEL_FOR_BOOTSTRAP = 3

# name: (logDimension, chainLength, encryptionLevel, isBootstrappable)
PRESETS = {
    "FVa": (17, 30, 29, True),
    "FVb": (17, 30, 14, True),
    "FVc": (17, 30, 13, True),
    "FGa": (16, 24, 9, True),
    "FGb": (16, 25, 12, True),
    "FTa": (15, 20, 8, True),
    "FTb": (15, 16, 4, True),
    "ST19": (15, 20, 19, False),
    "ST14": (15, 15, 14, False),
    "ST11": (15, 12, 11, False),
    "ST8": (15, 9, 8, False),
    "ST7": (15, 8, 7, False),
    "SS7": (14, 8, 7, False),
    "SD3": (13, 4, 3, False),
}


@dataclasses.dataclass
class Ct:
    """A ciphertext: the full stored vector as two float64 arrays, plus its bookkeeping."""

    re: np.ndarray
    im: np.ndarray
    level: int
    rescale_counter: int = 0
    log_slots: int = 0

    def copy(self):
        return Ct(self.re.copy(), self.im.copy(), self.level, self.rescale_counter, self.log_slots)

    def _with(self, re, im, level=None, rescale_counter=None, log_slots=None):
        return Ct(re, im, self.level if level is None else level,
                  self.rescale_counter if rescale_counter is None else rescale_counter,
                  self.log_slots if log_slots is None else log_slots)


@dataclasses.dataclass(frozen=True)
class Params:
    """What the level rules of bootstrapping read from a context."""

    preset: str
    encryption_level: int
    bootstrap_ready: bool = True
    bootstrappable: bool = True

    @staticmethod
    def of(preset, bootstrap_ready=True):
        _, _, enc, boot = PRESETS[preset]
        return Params(preset, enc, bootstrap_ready and boot, boot)

    def level_after_bootstrap(self, log_slots):
        if self.preset == "FVa":
            return 17 if log_slots == 0 and self.encryption_level > 16 else 16
        return self.encryption_level


def num_full_slots(preset):
    return 1 << (PRESETS[preset][0] - 1)


# --- moving values in and out ------------------------------------------------------------------

def encrypt(values, preset, level=None, log_slots=None):
    """A record as the encryptor makes it: whole copies of `values` over the full vector, zeros after
    the last whole copy; level `level` (default the encryption level)."""
    full = num_full_slots(preset)
    vals = np.asarray(values, dtype=complex)
    if log_slots is None:
        log_slots = max(0, (len(vals) - 1).bit_length())
    n = 1 << log_slots
    msg = np.zeros(n, dtype=complex)
    msg[:len(vals)] = vals
    copies = full // n
    stored = np.zeros(full, dtype=complex)
    stored[:copies * n] = np.tile(msg, copies)
    return Ct(stored.real.copy(), stored.imag.copy(), PRESETS[preset][2] if level is None else level, 0, log_slots)


def decrypt_parts(ct):
    """The slot view as (re, im) arrays: each slot the sum of its replicas, in replica order, divided
    by their number (NumPy's pairwise sum would differ in the last bit)."""
    n = 1 << ct.log_slots
    copies = len(ct.re) // n
    re = ct.re[:n].copy()
    im = ct.im[:n].copy()
    for c in range(1, copies):
        re = re + ct.re[c * n:(c + 1) * n]
        im = im + ct.im[c * n:(c + 1) * n]
    return re / copies, im / copies


def slots(ct):
    """The slot view as a list of complex numbers, as `Decryptor.decrypt` gives it."""
    re, im = decrypt_parts(ct)
    return [complex(a, b) for a, b in zip(re, im)]


def same_bits(a, b):
    """Bit equality of two float64 arrays (tells 0.0 from -0.0, equal NaNs match)."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.int64), b.view(np.int64))


# --- the evaluator -----------------------------------------------------------------------------

def c_round(x):
    """std::round: halves away from zero."""
    t = np.floor(abs(x))
    if abs(x) - t >= 0.5:
        t += 1.0
    return math.copysign(float(t), x)


def _parts(z):
    z = complex(z)
    return float(z.real), float(z.imag)


def _check_operands(a, b):
    if a.log_slots != b.log_slots:
        raise ValueError("Two operands have different logSlots")
    if a.rescale_counter != b.rescale_counter:
        raise ValueError("Two operands have different RescaleCounter")


def negate(a):
    return a._with(-a.re, -a.im)


def add(a, b):
    """Ciphertext + ciphertext (same log slots and rescale counters) or ciphertext + constant."""
    if isinstance(b, Ct):
        _check_operands(a, b)
        return a._with(a.re + b.re, a.im + b.im, level=min(a.level, b.level))
    x, y = _parts(b)
    return a._with(a.re + x, a.im + y)


def sub(a, b):
    """Ciphertext - ciphertext (no counter check, counter of `a`) or ciphertext - constant."""
    if isinstance(b, Ct):
        return a._with(a.re - b.re, a.im - b.im, level=min(a.level, b.level))
    x, y = _parts(b)
    return a._with(a.re - x, a.im - y)


def i_mult(a):
    return a._with(a.re * 0.0 - a.im, a.im * 0.0 + a.re)


def conjugate(a):
    return a._with(a.re.copy(), -a.im)


def integer_mult(a, n):
    if n == 1:
        return a.copy()
    x = float(n)
    return a._with(a.re * x - a.im * 0.0, a.re * 0.0 + a.im * x)


def mult_without_rescale(a, b):
    if isinstance(b, Ct):
        if a.level != b.level:
            raise RuntimeError("[multWithoutRescale] different level")
        if a.level == 0:
            raise ValueError("[multWithoutRescale] The level of ciphertext is zero")
        return a._with(a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re,
                       rescale_counter=a.rescale_counter + b.rescale_counter + 1)
    if a.level == 0:
        raise ValueError("[multWithoutRescale] The level of ciphertext is zero")
    x, y = _parts(b)
    return a._with(a.re * x - a.im * y, a.re * y + a.im * x, rescale_counter=a.rescale_counter + 1)


def rescale(a):
    if a.level == 0:
        raise RuntimeError("Cannot rescale a ciphertext with level 0")
    return a._with(a.re, a.im, level=a.level - 1, rescale_counter=a.rescale_counter - 1)


def mult(a, b):
    """Ciphertext x ciphertext (level min - 1, counters added) or ciphertext x constant: a constant
    within 1e-8 of a Gaussian integer is applied by integer multiplication and keeps the level; any
    other costs one level."""
    if isinstance(b, Ct):
        if a.level == 0 or b.level == 0:
            raise RuntimeError("[mult] level of Ciphertext is zero.")
        low = a if a.level <= b.level else b
        return Ct(a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re, low.level - 1,
                  a.rescale_counter + b.rescale_counter, low.log_slots)
    if a.level == 0:
        raise ValueError("[mult] The level of ciphertext is zero")
    x, y = _parts(b)
    rx, ry = c_round(x), c_round(y)
    if abs(x - rx) > 1e-8 or abs(y - ry) > 1e-8:
        return rescale(mult_without_rescale(a, b))
    res = integer_mult(a, int(abs(rx)))
    if rx < 0:
        res = negate(res)
    if y == 0.0:
        return res
    t = i_mult(integer_mult(a, int(abs(ry))))
    if ry < 0:
        t = negate(t)
    return add(res, t)


def square(a):
    if a.level == 0:
        raise RuntimeError("[square] level of ciphertext is zero.")
    return a._with(a.re * a.re - a.im * a.im, (a.re * a.im) * 2.0, level=a.level - 1,
                   rescale_counter=2 * a.rescale_counter)


def level_down(a, target):
    if a.level < target:
        raise RuntimeError("[level down] target level is greater than level of Ciphertext.")
    return a._with(a.re.copy(), a.im.copy(), level=target)


def bootstrap(a, params, is_complex=False):
    """The real form drops imaginary parts; either form gives the preset's level after bootstrap."""
    if not params.bootstrappable:
        raise ValueError("The Parameter does not support bootstrap")
    if a.log_slots != 0 and not params.bootstrap_ready:
        raise ValueError("Bootstrapping constants do not exist.")
    if a.level < MIN_LEVEL_FOR_BOOTSTRAP:
        raise RuntimeError(f"[bootstrap] Level of ciphertext should be >= {MIN_LEVEL_FOR_BOOTSTRAP}.")
    im = a.im.copy() if is_complex else np.zeros_like(a.im)
    return a._with(a.re.copy(), im, level=params.level_after_bootstrap(a.log_slots))


def bootstrap_if_below(a, params, k):
    """The approximations' level guard."""
    if a.level < MIN_LEVEL_FOR_BOOTSTRAP + k:
        return bootstrap(a, params)
    return a


# --- approximations, in the library's order of operations --------------------------------------
# Each takes the Params first (for its bootstrap guard) and returns the result record. Preconditions
# are the library's business and are not repeated here.

SIGN_G = (4589.0, -16577.0, 25614.0, 0.0009765625, -12.55859375)
SIGN_F = (35.0, -35.0, 21.0, 0.0625, -0.3125)


def sign_iteration(p, x, coeffs):
    c1, c3, c5, s, c7 = coeffs
    x = bootstrap_if_below(x, p, 3)
    x2 = square(x)
    x4 = square(x2)
    acc = mult(x2, c3)
    acc = add(acc, mult(x4, c5))
    acc = add(acc, c1)
    acc = mult(acc, mult(x, s))
    tmp = mult(mult(mult(x, c7), x2), x4)
    return add(acc, tmp)


def approx_sign(p, op, numiter_g=8, numiter_f=3):
    x = op.copy()
    for _ in range(numiter_g):
        x = sign_iteration(p, x, SIGN_G)
    for _ in range(numiter_f):
        x = sign_iteration(p, x, SIGN_F)
    return x


def approx_compare(p, op1, op2, numiter_g=8, numiter_f=3):
    res = approx_sign(p, sub(op1, op2), numiter_g, numiter_f)
    res = bootstrap_if_below(res, p, 1)
    return mult(add(res, 1.0), 0.5)


def approx_min_max(p, op1, op2, numiter_g=8, numiter_f=3):
    """(min, max)."""
    c = approx_compare(p, op1, op2, numiter_g, numiter_f)
    d = sub(op1, op2)
    c = bootstrap_if_below(c, p, 1)
    d = bootstrap_if_below(d, p, 1)
    d = bootstrap_if_below(mult(d, c), p, 1)
    return sub(op1, d), add(op2, d)


def approx_discrete_equal_zero(p, op):
    x = mult(op, 3.141592653589793 / 64.0)
    x = bootstrap_if_below(x, p, 4)
    t = mult(x, x)
    s = add(mult(add(mult(t, 0.008333333333333333), -0.16666666666666666), t), 1.0)
    c = add(mult(add(mult(t, 0.041666666666666664), -0.5), t), 1.0)
    for _ in range(6):
        if s.level < MIN_LEVEL_FOR_BOOTSTRAP + 1:
            # s and c travel together as s + i*c through one complex bootstrap.
            t = bootstrap(add(i_mult(c), s), p, is_complex=True)
            c = conjugate(t)
            s = add(c, t)
            c = i_mult(sub(c, t))
            s = mult(s, 0.5)
            c = mult(c, 0.5)
        s = mult(s, c)
        c = add(mult(square(c), 2.0), -1.0)
    s = approx_sign(p, sub(s, 0.5), 1, 2)
    s = bootstrap_if_below(add(s, 1.0), p, 1)
    return mult(s, 0.5)


def approx_discrete_equal(p, op1, op2):
    return approx_discrete_equal_zero(p, sub(op1, op2))


def _series(odd):
    """Coefficients c0..c(2n-1): c0 = 0.5, the other even ones 0."""
    c = [0.0] * (2 * len(odd))
    c[0] = 0.5
    c[1::2] = odd
    return c


SIGMOID_S8 = _series([
    0.619056125, -0.1682652729, 0.0708682515, -0.0321248262, 0.0148256765, -0.0068753696, 0.0031927992,
    -0.0014832604, 0.0006891477, -0.0003202001, 0.0001487766, -6.91272e-05, 3.21191e-05, -1.49238e-05,
    6.9342e-06, -4.109e-06])
SIGMOID_S16 = _series([
    0.6324699288, -0.200219723, 0.1087283054, -0.0673726229, 0.043855958, -0.0291554562, 0.019568449,
    -0.0131925041, 0.0089128069, -0.0060275322, 0.0040782576, -0.0027600112, 0.0018680811, -0.0012644571,
    0.0008559018, -0.0010693317])
SIGMOID_M = _series([
    0.6351763271, -0.2079315237, 0.1203766563, -0.0815719496, 0.0592425157, -0.0446032619, 0.0342706149,
    -0.0266492815, 0.020874131, -0.0164240421, 0.0129588532, -0.0102427286, 0.008104861, -0.0064177016,
    0.0050840067, -0.0040286072, 0.0031928707, -0.0025307954, 0.0020061531, -0.0015903439, 0.0012607549,
    -0.0009994898, 0.0007923757, -0.0006281845, 0.0004980183, -0.0003948251, 0.000313015, -0.0002481566,
    0.0001967375, -0.0001559726, 0.0001236545, -0.0002639024])
RELU = (0.0173448638, 0.5, 1.90490472, 1.07844409e-14, -5.18168132, -2.6411996e-14, 6.85988028, 1.61648617e-14,
        -3.11779341)


def chebyshev_basis(x, p, refresh_t2=None):
    """[x, T_1 .. T_(2^p)] by doubling; refresh_t2(T_2) replaces T_2 before it is built on."""
    basis = [x.copy(), x.copy()]
    w = mult(x, x)
    w = sub(add(w, w), 1.0)
    basis.append(w if refresh_t2 is None else refresh_t2(w))
    for i in range(1, p):
        q = 1 << i
        for j in range(1, q):
            w = mult(basis[q], basis[j])
            basis.append(sub(add(w, w), basis[q - j]))
        w = square(basis[q])
        basis.append(sub(add(w, w), 1.0))
    return basis


def series_sum(x, basis, coeffs):
    res = add(mult(x, coeffs[1]), coeffs[0])
    for k in range(2, len(coeffs)):
        res = add(res, mult(basis[k], coeffs[k]))
    return res


def approx_sigmoid(p, op, rng=8.0):
    x = mult(op, 1.0 / 16.0 if rng > 8.0 else 1.0 / 8.0)
    if p.bootstrap_ready:
        x = bootstrap_if_below(x, p, 6)
    return series_sum(x, chebyshev_basis(x, 5), SIGMOID_S16 if rng > 8.0 else SIGMOID_S8)


def mini_max_sigmoid(p, op):
    if op.level < MIN_LEVEL_FOR_BOOTSTRAP + 6:
        b = mult(bootstrap(mult(op, 0.5), p), 2.0)
    else:
        b = op.copy()
    basis = chebyshev_basis(b, 6, refresh_t2=lambda t2: bootstrap(t2, p))
    return series_sum(b, basis, SIGMOID_M)


def approx_sigmoid_wide(p, op, domain_range=27.0, order=10, rate=2.0):
    e = float(math.ceil(math.pow(rate, order + 1)))
    x = mult(op, 1.0 / domain_range)
    g = 1.0 / e
    rr = rate * rate
    h = 1.0 / math.pow(rr, order)
    for _ in range(order):
        g = g * rate
        h = h * rr
        if x.level < MIN_LEVEL_FOR_BOOTSTRAP + 3:
            x = mult(bootstrap(mult(x, g), p), 1.0 / g)
        t = square(x)
        u = mult(x, h * (-4.0) / 27.0)
        x = add(x, mult(t, u))
    return mini_max_sigmoid(p, x)


def approx_relu(p, op):
    a = RELU
    x = op.copy()
    if p.bootstrap_ready:
        x = bootstrap_if_below(x, p, 4)
    x2 = square(x)
    x4 = square(x2)
    res = mult(x4, a[8])
    res = add(res, mult(add(mult(x, a[7]), a[6]), x2))
    res = add(res, add(mult(x, a[5]), a[4]))
    res = mult(res, x4)
    res = add(res, mult(add(mult(x, a[3]), a[2]), x2))
    return add(res, add(mult(x, a[1]), a[0]))


# --- additions: extended bootstrapping -----------------------------------------------------------

EXTENDED_BOOTSTRAP = {"FVa", "FVb", "FVc", "FGa", "FGb"}


def bootstrap_extended(a, params, is_complex=False):
    """Checks as `bootstrap` with the extended minimum 4, then the preset's support; the same result."""
    if not params.bootstrappable:
        raise ValueError("The Parameter does not support bootstrap")
    if a.log_slots != 0 and not params.bootstrap_ready:
        raise ValueError("Bootstrapping constants do not exist.")
    if a.level < MIN_LEVEL_FOR_BOOTSTRAP + 1:
        raise RuntimeError(f"[bootstrapExtended] Level of ciphertext should be >= {MIN_LEVEL_FOR_BOOTSTRAP + 1}.")
    if params.preset not in EXTENDED_BOOTSTRAP:
        raise ValueError("This parameter does not support extended bootstrap")
    im = a.im.copy() if is_complex else np.zeros_like(a.im)
    return a._with(a.re.copy(), im, level=params.level_after_bootstrap(a.log_slots))


def temporary(preset):
    """A fresh ciphertext of the context: zeros at level chainLength - 1, full log slots."""
    log_dim, chain, _, _ = PRESETS[preset]
    full = num_full_slots(preset)
    return Ct(np.zeros(full), np.zeros(full), chain - 1, 0, log_dim - 1)
