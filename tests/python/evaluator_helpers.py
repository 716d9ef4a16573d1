"""Helpers of the evaluator tests: full value vectors in and out of objects, the slot formulas spelled
out on real arrays, bit comparison, and the method signatures of the evaluator class."""
import re
import struct

import numpy as np

import qeltasim as q

COUNT_AT = {q.Ciphertext: 105, q.Plaintext: 89}  # file offset of the value count

# Two kinds of special values: signed zeros, infinities, NaN, extremes, and plain numbers.
SPECIALS = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1.5, -2.25, 1e308, -1e-308, 5e-324, 3.0, -1.0])


class ValueIO:
    """Reads and replaces the stored values of ciphertexts and plaintexts through their files, and makes
    messages of any content through message files."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
        self.count = 0

    def _path(self):
        self.count += 1
        return str(self.dir / f"obj{self.count}.bin")

    def values(self, obj):
        """The full value vector (every replica) of a ciphertext or plaintext."""
        path = self._path()
        obj.save(path)
        data = open(path, "rb").read()
        at = COUNT_AT[type(obj)]
        (n,) = struct.unpack_from("<Q", data, at)
        return np.frombuffer(data, dtype=np.complex128, count=n, offset=at + 8).copy()

    def set_values(self, obj, values):
        """Replaces the whole value vector (any length), keeping every other field."""
        path = self._path()
        obj.save(path)
        at = COUNT_AT[type(obj)]
        head = open(path, "rb").read()[:at]
        arr = np.ascontiguousarray(values, dtype=np.complex128)
        with open(path, "wb") as f:
            f.write(head + struct.pack("<Q", len(arr)) + arr.tobytes())
        obj.load(path)
        return obj

    def message(self, values):
        path = self._path()
        arr = np.ascontiguousarray(values, dtype=np.complex128)
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(arr)) + arr.tobytes())
        msg = q.Message()
        msg.load(path)
        return msg


def message_values(msg):
    return np.array(list(msg), dtype=np.complex128)


def special_values(n, seed):
    """n complex values whose parts are drawn from SPECIALS, every pairing likely present."""
    rng = np.random.default_rng(seed)
    return cplx(rng.choice(SPECIALS, n), rng.choice(SPECIALS, n))


def cplx(re, im):
    """A complex array from its parts without arithmetic (1j * im would be a complex product)."""
    out = np.empty(np.broadcast(re, im).shape, dtype=np.complex128)
    out.real = re
    out.imag = im
    return out


def bits(values):
    """Interleaved parts as int64 bit patterns; every NaN maps to one pattern (IEEE fixes no payload)."""
    parts = np.ascontiguousarray(values, dtype=np.complex128).view(np.float64)
    out = parts.view(np.int64).copy()
    out[np.isnan(parts)] = 0x7FF8000000000000
    return out


def same_bits(a, b):
    return len(a) == len(b) and np.array_equal(bits(a), bits(b))


# The formulas of the evaluator on real arrays (each operation a fresh NumPy array, so bit-exact).
# Infinities and NaN are part of the point: NumPy's warnings about them are silenced.
np.seterr(all="ignore")


def f_add(a, b):
    return cplx(a.real + b.real, a.imag + b.imag)


def f_sub(a, b):
    return cplx(a.real - b.real, a.imag - b.imag)


def f_mult(a, b):
    return cplx(a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real)


def f_square(a):
    return cplx(a.real * a.real - a.imag * a.imag, (a.real * a.imag) * 2.0)


def f_i_mult(a):
    return cplx(a.real * 0.0 - a.imag, a.imag * 0.0 + a.real)


def f_negate(a):
    return cplx(-a.real, -a.imag)


def f_conjugate(a):
    return cplx(a.real.copy(), -a.imag)


def f_const(z):
    """A complex constant as arrays of its parts, for the formulas above."""
    z = complex(z)
    return cplx(np.float64(z.real), np.float64(z.imag))


def f_gaussian(a, z):
    """mult by a constant within 1e-8 of a Gaussian integer X + Yi: integerMult by |X| (a copy for 1),
    negated for X < 0, plus i * integerMult by |Y|, negated for Y < 0, unless the imaginary part is 0."""
    x, y = complex(z).real, complex(z).imag
    big_x, big_y = c_round(x), c_round(y)

    def scaled(n):
        return a.copy() if n == 1.0 else f_mult(a, f_const(n))

    res = scaled(abs(big_x))
    if big_x < 0:
        res = f_negate(res)
    if y != 0.0:
        t = f_i_mult(scaled(abs(big_y)))
        if big_y < 0:
            t = f_negate(t)
        res = f_add(res, t)
    return res


def c_round(x):
    """std::round: halves away from zero."""
    t = np.floor(abs(x))
    if abs(x) - t >= 0.5:
        t += 1.0
    return float(np.copysign(t, x))


def rotl(values, k):
    return np.roll(values, -k)


# ---- method signatures ----------------------------------------------------------------------------

_TYPES = [
    (r"complex \| typing\.SupportsComplex \| typing\.SupportsFloat \| typing\.SupportsIndex", "complex"),
    (r"collections\.abc\.Sequence\[typing\.SupportsInt \| typing\.SupportsIndex\]", "list[int]"),
    (r"typing\.SupportsInt \| typing\.SupportsIndex", "int"),
    (r"collections\.abc\.Sequence\[qeltasim\.(\w+)\]", r"list[\1]"),
    (r"qeltasim\.", ""),
]


def signatures(method):
    """The overloads of a bound method as "name: Type, ..." strings, in the order a call tries them."""
    lines = [line for line in method.__doc__.splitlines() if "(self: qeltasim.HomEvaluator" in line]
    out = []
    for line in lines:
        params = line[line.index("(") + 1:line.rindex(")")]
        for pattern, repl in _TYPES:
            params = re.sub(pattern, repl, params)
        out.append(params.replace("self: HomEvaluator", "").lstrip(", "))
    return out
