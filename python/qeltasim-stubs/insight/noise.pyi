import numpy as np
import qeltasim
from typing import Any, NamedTuple, Sequence, Union

SOURCES: tuple[str, ...]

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
    def __init__(self, scale_bits: float = 40, bootstrap_bits: float = 20, seed: int | None = None,
                 encoding: float | None = None, encryption: float | None = None, rescale: float | None = None,
                 key_switch: float | None = None, bootstrap: float | None = None, *,
                 special_primes: int | None = None, digit_ratio: float = 1.0, mod_down: str = "round",
                 scale_drift: float = 0.0, decode_noise: bool = False) -> None:
        """A model with Delta = 2**scale_bits and bootstraps good to bootstrap_bits; a float for a source overrides
        its per-part standard deviation. Raises ValueError naming a parameter that is negative or not finite
        (special_primes within [1, 64], mod_down "round" or "truncate", scale_drift within (-1, 1)); TypeError for
        a decode_noise that is not a bool.
        """
    @classmethod
    def openfhe(cls, seed: int | None = None, scale_bits: float = 40, bootstrap_bits: float = 20) -> ErrorModel:
        """The profile of OpenFHE's exact-scale CKKS: k = 3 special primes whose product P is far above a
        gadget digit (the digits' term vanishes), and a truncating mod-down.
        """
    @property
    def scale_bits(self) -> float:
        """The scale's bits: Delta = 2**scale_bits."""
    @property
    def bootstrap_bits(self) -> float:
        """A bootstrap's precision in bits: 2**-bootstrap_bits per part, whatever its input's range."""
    @property
    def seed(self) -> int:
        """The seed of the draws: give it to another model to repeat a run."""
    @property
    def special_primes(self) -> int | None:
        """k, the special primes of a key switch; None: each context's numTemporaryPrimes."""
    @property
    def digit_ratio(self) -> float:
        """rho = (digit / P)**2, the factor of the key switch's digit term."""
    @property
    def mod_down(self) -> str:
        """"round" or "truncate": how a key switch's mod-down divides by P."""
    @property
    def scale_drift(self) -> float:
        """The values' relative change per level a rescale consumes (0: none)."""
    @property
    def decode_noise(self) -> bool:
        """Whether each decryption and decoding into a message adds a real-valued decoder's noise."""
    def std(self, source: str, context: qeltasim.Context, *, secret_key: bool = False) -> float:
        """The standard deviation of each part (real, imaginary) of a value's error from one unit of
        `source` on `context`: one encoding, one encryption (secret_key: with a secret key), one level of
        rescaling, one key switch at scale Delta, one bootstrap; the average over the slots.
        """
    def __copy__(self) -> ErrorModel:
        """Another handle on the same model. There is no pickle: pickling and copy.deepcopy raise TypeError
        "cannot pickle 'ErrorModel' object".
        """
    def variance(self, source: str, context: qeltasim.Context, *,
                 secret_key: bool = False) -> tuple[float, float, float]:
        """(a, b, c): each part of slot j gets the variance a + b * w_j + c * u_j from one unit of `source`
        (as std()), w_j = |s_j|**2 over its mean (``slot_weights``), u_j = |e_j|**2 over its mean for the
        public key's error e (``key_weights``); std() is sqrt(a + b + c).
        """
    def slot_weights(self, context: qeltasim.Context) -> np.ndarray:
        """|s_j|**2 over its mean for each full slot j of `context`, s the model's secret."""
    def key_weights(self, context: qeltasim.Context) -> np.ndarray:
        """|e_j|**2 over its mean for each full slot j, e the error of the model's public key."""
    def truncation(self, context: qeltasim.Context) -> np.ndarray:
        """2(1 + s_j)/(1 - zeta_j) per full slot: a truncating mod-down adds k/2 times it over the scale."""
    def secret(self, context: qeltasim.Context) -> np.ndarray:
        """The model's ternary secret for `context`'s dimension and weight (coefficients -1, 0, 1)."""

class Noisy:
    """The span of a model: ``with noisy(model):``, or ``start()`` and ``stop()``, on one thread."""
    model: ErrorModel
    def __init__(self, model: ErrorModel, context: qeltasim.Context | None = None) -> None:
        """A span of `model` not yet started, over every context or over `context` only."""
    def start(self) -> Noisy:
        """Starts the span on this thread and returns it."""
    def stop(self) -> None:
        """Ends the span: from here nothing adds errors."""
    @property
    def active(self) -> bool:
        """Whether the span is running."""
    def __enter__(self) -> ErrorModel:
        """Starts the span and gives its model (``with noisy(model) as m:``)."""
    def __exit__(self, *exc: Any) -> None:
        """Ends the span, also when the block raised."""
    def __del__(self) -> None:
        """A span dropped while active ends."""
    def __copy__(self) -> Noisy:
        """Another handle on the same span. There is no pickle: pickling and copy.deepcopy raise TypeError
        "cannot pickle 'Noisy' object".
        """

def noisy(model: ErrorModel, context: qeltasim.Context | None = None) -> Noisy:
    """While active, every encoding, encryption and evaluator call of this thread (only on objects of
    `context`, when given: that context object, whose copies are the same handle; another context of the same
    preset, one loaded from a file or unpickled included, is not it) adds the errors `model` gives. The
    innermost active span applies.
    """

class Precision(NamedTuple):
    """Bits of precision per value, -log2 (|value - reference| / max(1, |reference|)): absolute up to 1,
    relative above. The worst (min), the median and the best (max), inf where the values are equal; mean is
    -log2 of the mean error.
    """
    min: float
    mean: float
    median: float
    max: float

Values = Union[qeltasim.Message, Sequence[complex], np.ndarray]

def precision(values: Values, reference: Values) -> Precision:
    """The precision of `values` against `reference` in bits: min / median / max over the values of
    -log2 (|value - reference| / max(1, |reference|)) (inf where equal), and mean: -log2 of the mean error.
    Shapes must match (ValueError), and every value be finite.
    """
