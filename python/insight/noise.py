"""An error model: the errors a real scheme adds, injected while ``with noisy(model):`` is active."""
from __future__ import annotations

import math
import secrets
from typing import Any, NamedTuple, Optional, Sequence, Union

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
    """The errors a real approximate-number scheme adds, as a seeded Gaussian model (all figures are
    assumptions of an average-case heuristic, not measurements of any library).

    N is the preset's dimension, sigma its ``errorStdDev``, h its ``hammingWeight``, Delta = 2**scale_bits.
    A polynomial error with independent coefficients of variance V gives each slot a complex error of
    variance N*V/Delta**2, half of it in the real part and half in the imaginary part (Re sum e_j zeta^j has
    variance V * sum cos^2 = N*V/2), so each part's standard deviation is sqrt(N*V/2)/Delta. Per source:

    - encoding (encode, and encrypting a message): V = 1/12, the rounding to integers;
    - encryption: V = sigma**2 * (2N/3 + h + 1) with a public key, sigma**2 with a secret key;
    - rescale, per level an operation consumes (not level_down nor bootstrapping): V = (1 + h)/12;
    - key_switch, per key switch (the relinearization of a ciphertext product or square, each rotation
      key used, a conjugation, kill_imag): V = gadgetRank * N * sigma**2 / 12 + (1 + h)/12, the gadget's
      digits times the key's error over the special modulus, plus the mod-down's rounding;
    - bootstrap: a part's standard deviation of 2**-bootstrap_bits times the input's range, the largest
      modulus of its values, on top of the error the input already carries.

    An operation's sources add their variances; one draw per part and value. A float given for a source
    replaces its per-part standard deviation (of one level, one key switch, one bootstrap: an absolute
    figure). The same seed gives the same draws; seed=None draws a seed, kept in ``seed``.
    """

    def __init__(self, scale_bits: float = 40, bootstrap_bits: float = 20, seed: Optional[int] = None,
                 encoding: Optional[float] = None, encryption: Optional[float] = None,
                 rescale: Optional[float] = None, key_switch: Optional[float] = None,
                 bootstrap: Optional[float] = None) -> None:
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
        self._scale_bits = scale
        self._bootstrap_bits = boot
        self._seed = seed
        self._given = given
        self._native = _native.ErrorModel(scale, boot, seed,
                                          [math.nan if given[s] is None else given[s] for s in SOURCES])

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
        rescaling, one key switch, one bootstrap of values of range 1."""
        if source not in SOURCES:
            raise ValueError(f"unknown error source {source!r}: one of {', '.join(SOURCES)}")
        if not isinstance(context, qeltasim.Context):
            raise TypeError(f"std() takes a Context, not {type(context).__name__}")
        return self._native.std(SOURCES.index(source), context, secret_key)

    def __repr__(self) -> str:
        given = "".join(f", {k}={v!r}" for k, v in self._given.items() if v is not None)
        return (f"ErrorModel(scale_bits={self._scale_bits:g}, bootstrap_bits={self._bootstrap_bits:g}, "
                f"seed={self._seed}{given})")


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
