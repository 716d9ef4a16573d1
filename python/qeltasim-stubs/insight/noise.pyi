import numpy as np
import qeltasim
from typing import Any, NamedTuple, Sequence, Union

SOURCES: tuple[str, ...]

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
    def __init__(self, scale_bits: float = 40, bootstrap_bits: float = 20, seed: int | None = None,
                 encoding: float | None = None, encryption: float | None = None, rescale: float | None = None,
                 key_switch: float | None = None, bootstrap: float | None = None) -> None:
        """A model with Delta = 2**scale_bits and bootstraps good to bootstrap_bits; a float for a source overrides
        its per-part standard deviation. Raises ValueError naming a parameter that is negative or not finite.
        """
    @property
    def scale_bits(self) -> float:
        """The scale's bits: Delta = 2**scale_bits."""
    @property
    def bootstrap_bits(self) -> float:
        """A bootstrap's precision in bits, relative to its input's range."""
    @property
    def seed(self) -> int:
        """The seed of the draws: give it to another model to repeat a run."""
    def std(self, source: str, context: qeltasim.Context, *, secret_key: bool = False) -> float:
        """The standard deviation of each part (real, imaginary) of a value's error from one unit of
        `source` on `context`: one encoding, one encryption (secret_key: with a secret key), one level of
        rescaling, one key switch, one bootstrap of values of range 1.
        """
    def __copy__(self) -> ErrorModel:
        """Another handle on the same model. There is no pickle: pickling and copy.deepcopy raise TypeError
        "cannot pickle 'ErrorModel' object".
        """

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
