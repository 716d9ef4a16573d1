"""An error model: the errors a real scheme adds, injected while ``with noisy(model):`` is active."""
from __future__ import annotations

import math
import secrets
from typing import Any, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np

import qeltasim

from ._native import native as _native
from ._native import _unpicklable
from .checks import stop_when_dropped

#: The error sources, in the order the native model takes their overrides.
SOURCES = ("encoding", "encryption", "rescale", "key_switch", "bootstrap")


def _check(name: str, value: Any, *, none: bool = False) -> Optional[float]:
    if value is None and none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be a finite number >= 0, not {value!r}")
    return value


@_unpicklable
class ErrorModel:
    """The errors a real approximate-number scheme adds, as a seeded Gaussian model (average-case heuristics,
    calibrated against a real library: see the README).

    N is the preset's dimension, sigma its ``errorStdDev``, h its ``hammingWeight``, Delta = 2**scale_bits,
    k the special primes (``special_primes``, default the preset's ``numTemporaryPrimes``). A polynomial
    error with independent coefficients of variance V gives each slot a complex error of variance
    N*V/Delta**2 on average, half of it in each part. Per source:

    - encoding (encode, and encrypting a message): V = 1/12, the rounding to integers;
    - encryption: V = sigma**2 * (1 + 2N/3 + h) with a public key, e0 + v*e + e1*s, sigma**2 with a
      secret key;
    - rescale, per level an operation consumes (not level_down nor bootstrapping): V = (1 + h)/12;
    - key_switch, per key switch (the relinearization of a ciphertext product or square, each rotation
      key used, a conjugation, kill_imag): V = gadgetRank * N * sigma**2 / 12 * digit_ratio + k(1 + h)/12,
      over the scale of the ciphertext it is added to, Delta**(1 + rescale counter): a relinearization
      before its rescale adds (almost) nothing;
    - bootstrap: 2**-bootstrap_bits per part, whatever the input's range.

    The terms in h multiply the secret s: the model draws a ternary secret of weight h once from its seed,
    and slot j gets the deviation sqrt(a + b*|s_j|**2) with the same average; likewise the 2N/3 term of a
    public-key encryption, v*e, with the public key's error e (drawn once too) in place of s. mod_down="truncate" adds a
    truncating mod-down's mean (k/2) * 2(1 + s_j)/(1 - zeta_j)/Delta to each key switch. scale_drift
    multiplies the values by 1 + scale_drift per level consumed (a fixed-scale mode's prime not equal to
    Delta); 0 by default. decode_noise=True: each decryption or decoding into a message adds to the real parts
    a real-valued decoder's noise, of standard deviation max(sigma_now, N/(8*Delta)), sigma_now that of the
    imaginary parts taken out (a real program's error). One draw per part and value. A float given for a
    source replaces its per-part standard deviation (of one level, one key switch at scale Delta, one
    bootstrap), the same in every slot.
    The same seed gives the same draws; seed=None draws a seed, kept in ``seed``.
    """

    def __init__(self, scale_bits: float = 40, bootstrap_bits: float = 20, seed: Optional[int] = None,
                 encoding: Optional[float] = None, encryption: Optional[float] = None,
                 rescale: Optional[float] = None, key_switch: Optional[float] = None,
                 bootstrap: Optional[float] = None, *, special_primes: Optional[int] = None,
                 digit_ratio: float = 1.0, mod_down: str = "round", scale_drift: float = 0.0,
                 decode_noise: bool = False) -> None:
        scale = _check("scale_bits", scale_bits)
        boot = _check("bootstrap_bits", bootstrap_bits)
        given = {name: _check(name, value, none=True) for name, value in
                 zip(SOURCES, (encoding, encryption, rescale, key_switch, bootstrap))}
        if seed is None:
            seed = secrets.randbits(64)
        elif isinstance(seed, bool) or not isinstance(seed, int):
            raise TypeError(f"seed must be an int or None, not {type(seed).__name__}")
        elif not 0 <= seed < 1 << 64:
            raise ValueError(f"seed must be within [0, 2**64), not {seed!r}")
        if special_primes is not None:
            if isinstance(special_primes, bool) or not isinstance(special_primes, int):
                raise TypeError(f"special_primes must be an int or None, not {type(special_primes).__name__}")
            if not 1 <= special_primes <= 64:
                raise ValueError(f"special_primes must be within [1, 64], not {special_primes!r}")
        ratio = _check("digit_ratio", digit_ratio)
        if mod_down not in ("round", "truncate"):
            raise ValueError(f"mod_down must be 'round' or 'truncate', not {mod_down!r}")
        if isinstance(scale_drift, bool) or not isinstance(scale_drift, (int, float)):
            raise TypeError(f"scale_drift must be a number, not {type(scale_drift).__name__}")
        if not math.isfinite(scale_drift) or abs(scale_drift) >= 1:
            raise ValueError(f"scale_drift must be a finite number within (-1, 1), not {scale_drift!r}")
        if not isinstance(decode_noise, bool):
            raise TypeError(f"decode_noise must be a bool, not {type(decode_noise).__name__}")
        self._scale_bits = scale
        self._bootstrap_bits = boot
        self._seed = seed
        self._given = given
        self._options = {"special_primes": special_primes, "digit_ratio": ratio, "mod_down": mod_down,
                         "scale_drift": float(scale_drift), "decode_noise": decode_noise}
        self._native = _native.ErrorModel(scale, boot, seed,
                                          [math.nan if given[s] is None else given[s] for s in SOURCES],
                                          float(special_primes or 0), ratio, mod_down == "truncate",
                                          float(scale_drift), decode_noise)

    @classmethod
    def openfhe(cls, seed: Optional[int] = None, scale_bits: float = 40,
                bootstrap_bits: float = 20) -> "ErrorModel":
        """The profile of OpenFHE's exact-scale CKKS: k = 3 special primes whose product P is far above a
        gadget digit (the digits' term vanishes), and a truncating mod-down."""
        return cls(scale_bits, bootstrap_bits, seed, special_primes=3, digit_ratio=0.0, mod_down="truncate")

    @property
    def special_primes(self) -> Optional[int]:
        """k, the special primes of a key switch; None: each context's numTemporaryPrimes."""
        return self._options["special_primes"]

    @property
    def digit_ratio(self) -> float:
        """rho = (digit / P)**2, the factor of the key switch's digit term."""
        return self._options["digit_ratio"]

    @property
    def mod_down(self) -> str:
        return self._options["mod_down"]

    @property
    def scale_drift(self) -> float:
        return self._options["scale_drift"]

    @property
    def decode_noise(self) -> bool:
        """Whether each decryption and decoding into a message adds a real-valued decoder's noise."""
        return self._options["decode_noise"]

    @property
    def scale_bits(self) -> float:
        return self._scale_bits

    @property
    def bootstrap_bits(self) -> float:
        return self._bootstrap_bits

    @property
    def seed(self) -> int:
        """The seed of the draws: give it to another model to repeat a run."""
        return self._seed

    def std(self, source: str, context: qeltasim.Context, *, secret_key: bool = False) -> float:
        """The standard deviation of each part (real, imaginary) of a value's error from one unit of
        `source` on `context`: one encoding, one encryption (secret_key: with a secret key), one level of
        rescaling, one key switch at scale Delta, one bootstrap; the average over the slots."""
        if source not in SOURCES:
            raise ValueError(f"unknown error source {source!r}: one of {', '.join(SOURCES)}")
        if not isinstance(context, qeltasim.Context):
            raise TypeError(f"std() takes a Context, not {type(context).__name__}")
        return self._native.std(SOURCES.index(source), context, secret_key)

    def variance(self, source: str, context: qeltasim.Context, *,
                 secret_key: bool = False) -> Tuple[float, float, float]:
        """(a, b, c): each part of slot j gets the variance a + b * w_j + c * u_j from one unit of `source`
        (as std()), w_j = |s_j|**2 over its mean (``slot_weights``), u_j = |e_j|**2 over its mean for the
        public key's error e (``key_weights``); std() is sqrt(a + b + c)."""
        if source not in SOURCES:
            raise ValueError(f"unknown error source {source!r}: one of {', '.join(SOURCES)}")
        if not isinstance(context, qeltasim.Context):
            raise TypeError(f"variance() takes a Context, not {type(context).__name__}")
        return tuple(self._native.variance(SOURCES.index(source), context, secret_key))

    def slot_weights(self, context: qeltasim.Context) -> np.ndarray:
        """|s_j|**2 over its mean for each full slot j of `context`, s the model's secret."""
        if not isinstance(context, qeltasim.Context):
            raise TypeError(f"slot_weights() takes a Context, not {type(context).__name__}")
        return np.asarray(self._native.secret_slots(context)[0])

    def key_weights(self, context: qeltasim.Context) -> np.ndarray:
        """|e_j|**2 over its mean for each full slot j, e the error of the model's public key."""
        if not isinstance(context, qeltasim.Context):
            raise TypeError(f"key_weights() takes a Context, not {type(context).__name__}")
        return np.asarray(self._native.secret_slots(context)[3])

    def truncation(self, context: qeltasim.Context) -> np.ndarray:
        """2(1 + s_j)/(1 - zeta_j) per full slot: a truncating mod-down adds k/2 times it over the scale."""
        if not isinstance(context, qeltasim.Context):
            raise TypeError(f"truncation() takes a Context, not {type(context).__name__}")
        return np.asarray(self._native.secret_slots(context)[1])

    def secret(self, context: qeltasim.Context) -> np.ndarray:
        """The model's ternary secret for `context`'s dimension and weight (coefficients -1, 0, 1)."""
        if not isinstance(context, qeltasim.Context):
            raise TypeError(f"secret() takes a Context, not {type(context).__name__}")
        return np.asarray(self._native.secret_slots(context)[2])

    def __repr__(self) -> str:
        given = "".join(f", {k}={v!r}" for k, v in self._given.items() if v is not None)
        defaults = {"special_primes": None, "digit_ratio": 1.0, "mod_down": "round", "scale_drift": 0.0,
                    "decode_noise": False}
        options = "".join(f", {k}={v!r}" for k, v in self._options.items() if v != defaults[k])
        return (f"ErrorModel(scale_bits={self._scale_bits:g}, bootstrap_bits={self._bootstrap_bits:g}, "
                f"seed={self._seed}{given}{options})")


@_unpicklable
class Noisy:
    """The span of a model: ``with noisy(model):``, or ``start()`` and ``stop()``, on one thread."""

    def __init__(self, model: ErrorModel, context: Optional[qeltasim.Context] = None) -> None:
        if not isinstance(model, ErrorModel):
            raise TypeError(f"noisy() takes an ErrorModel, not {type(model).__name__}")
        if context is not None and not isinstance(context, qeltasim.Context):
            raise TypeError(f"noisy() takes a Context or None, not {type(context).__name__}")
        self.model = model
        self._native = _native.Noisy(model._native, context)

    def start(self) -> "Noisy":
        self._native.start()
        return self

    def stop(self) -> None:
        self._native.stop()

    @property
    def active(self) -> bool:
        return self._native.active

    def __enter__(self) -> ErrorModel:
        self.start()
        return self.model

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def __del__(self) -> None:
        stop_when_dropped(self)  # else its model would stay on the thread


def noisy(model: ErrorModel, context: Optional[qeltasim.Context] = None) -> Noisy:
    """While active, every encoding, encryption and evaluator call of this thread (only on objects of
    `context`, when given: that context object, whose copies are the same handle; another context of the same
    preset, one loaded from a file or unpickled included, is not it) adds the errors `model` gives. The
    innermost active span applies."""
    return Noisy(model, context)


class Precision(NamedTuple):
    """Bits of precision per value, -log2 (|value - reference| / max(1, |reference|)): absolute up to 1,
    relative above. The worst (min), the median and the best (max), inf where the values are equal; mean is
    -log2 of the mean error."""

    min: float
    mean: float
    median: float
    max: float


Values = Union[qeltasim.Message, Sequence[complex], np.ndarray]


def _array(values: Any, name: str) -> np.ndarray:
    if isinstance(values, qeltasim.Message):
        return np.asarray(values, dtype=np.complex128).reshape(-1)
    if isinstance(values, (qeltasim.Ciphertext, qeltasim.Plaintext)):
        raise TypeError(f"precision() compares values: decrypt or decode the {name} first")
    try:
        array = np.asarray(values, dtype=np.complex128)
    except (TypeError, ValueError):
        raise TypeError(f"precision() takes messages, arrays or sequences of numbers as {name}") from None
    return array


def precision(values: Values, reference: Values) -> Precision:
    """The precision of `values` against `reference` in bits: min / median / max over the values of
    -log2 (|value - reference| / max(1, |reference|)) (inf where equal), and mean: -log2 of the mean error.
    Shapes must match (ValueError), and every value be finite."""
    a = _array(values, "values")
    b = _array(reference, "reference")
    if a.shape != b.shape:
        raise ValueError(f"precision() needs values and reference of one shape, not {a.shape} and {b.shape}")
    if a.size == 0:
        raise ValueError("precision() needs at least one value")
    if not (np.isfinite(a).all() and np.isfinite(b).all()):
        raise ValueError("precision() needs finite values and reference")
    diff = (np.abs(a - b) / np.maximum(np.abs(b), 1.0)).reshape(-1)
    with np.errstate(divide="ignore"):
        bits = -np.log2(diff)
        # The mean is that of the errors, as for the events of a recording: one exact value does not
        # make it infinite.
        mean = float(-np.log2(diff.mean()))
    return Precision(float(bits.min()), mean, float(np.median(bits)), float(bits.max()))
