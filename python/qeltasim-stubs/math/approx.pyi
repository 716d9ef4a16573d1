from qeltasim import Ciphertext, HomEvaluator

def sign(eval: HomEvaluator, op: Ciphertext, res: Ciphertext, numiter_g: int = 8, numiter_f: int = 3) -> None:
    """About 1 where op > 0, -1 where op < 0, for inputs in [-1, 1]: numiter_g iterations of one polynomial then
    numiter_f of another. Costs 3 levels per iteration and bootstraps (real form) before every iteration that starts
    below level 6; the result is at level 6 on FGb, 7 on FVa. Needs a bootstrap-ready context with the multiplication
    and bootstrapping rotation keys, and an encryption level of at least 6.

    Raises:
        ValueError: "[approxSign] Parameter should be bootstrappable."; "[approxSign] The encryption level >= 6
            is nedded.".
        RuntimeError: "[bootstrap] Level of ciphertext should be >= 3." for an input below level 3.
    """
def compare(
    eval: HomEvaluator,
    op1: Ciphertext,
    op2: Ciphertext,
    res: Ciphertext,
    numiter_g: int = 8,
    numiter_f: int = 3,
) -> None:
    """About 1 where op1 > op2, 0 where op1 < op2 and 0.5 where they are equal (differences in [-1, 1]): `sign` of the
    difference, then one level; guards at 4 after it. Result level 5 on FGb, 6 on FVa. Needs a bootstrap-ready
    context with the multiplication and bootstrapping rotation keys.

    Raises:
        ValueError: "[approxCompare] Parameter should be bootstrappable."; "[approxCompare] The encryption
            level >= 6 is nedded.".
        RuntimeError: "[bootstrap] Level of ciphertext should be >= 3.".
    """
def min_max(
    eval: HomEvaluator,
    op1: Ciphertext,
    op2: Ciphertext,
    min: Ciphertext,
    max: Ciphertext,
    numiter_g: int = 8,
    numiter_f: int = 3,
) -> None:
    """The slot-wise minimum and maximum of op1 and op2 (differences in [-1, 1]), through `compare`: one level more than
    `compare`. Both results are computed before either is written, so `min` and `max` may be op1 or op2, and one
    object given as both ends up holding the minimum. Result level 4 on FGb, 5 on FVa. Needs a bootstrap-ready
    context with the multiplication and bootstrapping rotation keys.

    Raises:
        ValueError: "[approxMinMax] Parameter should be bootstrappable."; "[approxMinMax] The encryption
            level >= 6 is nedded.".
        RuntimeError: "[bootstrap] Level of ciphertext should be >= 3.".
    """
def discrete_equal_zero(eval: HomEvaluator, op: Ciphertext, res: Ciphertext) -> None:
    """1 where an integer slot is 0, else 0, for integers up to about 70 in magnitude: a scaling, Taylor terms and
    six double-angle steps, then `sign`. Needs an input level of at least 4 and an encryption level of at
    least 7; guards at 7, with joint complex bootstraps below 4 (the conjugation key). Result level 8 on FGb,
    9 on FVa. Needs a bootstrap-ready context with the multiplication and bootstrapping rotation keys.

    Raises:
        ValueError: "[approxDiscreteEqualZero] Parameter should be bootstrappable."; "[approxDiscreteEqualZero]
            The input ciphertext level >= 4is needed.".
    """
def discrete_equal(eval: HomEvaluator, op1: Ciphertext, op2: Ciphertext, res: Ciphertext) -> None:
    """1 where integer slots of op1 and op2 are equal, else 0: `discrete_equal_zero` of the difference. Needs both
    inputs at level 4 or more and an encryption level of at least 9. Needs a bootstrap-ready context with the
    multiplication and bootstrapping rotation keys.

    Raises:
        ValueError: "[approxDiscreteEqual] Parameter should be bootstrappable."; "[approxDiscreteEqual]
            min(op1.level, op2.level) >= 4is needed.".
    """
def inverse_wide(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    init: float,
    num_iter: int,
    de_rate: float,
    de_iter_num: int,
) -> None:
    """1/op for inputs over a wide range: de_iter_num extension steps scaling by de_rate (2 or 3 levels each, with a
    refresh before a step below 7 for scaled steps, or 6), then `inverse` with `init` and `num_iter`. Needs an input
    level of at least 4 and the conjugation key. Needs a bootstrap-ready context with the multiplication and
    bootstrapping rotation keys.

    Raises:
        ValueError: "[approxInverseWide] Parameter should be bootstrappable."; "[approxInverseWide] The input
            ciphertext level >= 4 is needed.".
    """
def inverse(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    init: float | None = None,
    num_iter: int | None = None,
    greater_than_one: bool = True,
) -> None:
    """defaul values are init=pow(2, -18), num_iter=23 if greater_than_one==true, otherwise init=pow(2, -10), num_iter=15

    1/op by Newton's iteration, for inputs from 1 to about 2^18 (`greater_than_one=True`) or in (0, 1)
    (`greater_than_one=False`, which needs the conjugation key). Newton blocks each end at level 3, with a bootstrap
    before every further block; an input below the encryption level (below 15 on FVa) is first bootstrapped in the
    extended form (FV and FG presets only). Needs an input level of at least 4 and an encryption level of at least 5.
    Result level 3. Needs a bootstrap-ready context with the multiplication and bootstrapping rotation keys.

    Raises:
        ValueError: "[approxInverseForGreaterThanOne] Parameter should be bootstrappable.";
            "[approxInverseForGreaterThanOne] The input ciphertext level >= 4 is needed.";
            "[approxInverseForGreaterThanOne] The encryption level >= 5 is needed." (`ForLessThanOne` with
            `greater_than_one=False`).
    """
def sqrt_inverse(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    init: float | None = None,
    num_iter: int | None = None,
    greater_than_one: bool = True,
) -> None:
    """defaul values are init=pow(2, -9), num_iter=20 if greater_than_one==true, otherwise init=pow(2, -5), num_iter=14

    1/sqrt(op) by Newton's iteration, 2 levels per step with a guard at 5 before every step; requirements and the
    extended bootstrap as `inverse`. Result level 5 on FGb, 14 on FVa. Needs a bootstrap-ready context with the
    multiplication and bootstrapping rotation keys.

    Raises:
        ValueError: "[approxSqrtInverseForGreaterThanOne] Parameter should be bootstrappable.";
            "[approxSqrtInverseForGreaterThanOne] The input ciphertext level >= 4 is needed." (`ForLessThanOne`
            with `greater_than_one=False`).
    """
def sigmoid_wide(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    domain_range: float = 27.0,
    domain_extension_order: int = 10,
    domain_extension_rate: float = 2.0,
) -> None:
    """1 / (1 + e^-x) over [-domain_range, domain_range]: a scaling, domain_extension_order extension steps of
    rate domain_extension_rate (2 levels each, a scaled bootstrap before a step below 6), then a degree-63
    series. Needs an input level of at least 4 and an encryption level of at least 9. Result level 6 on FGb,
    10 on FVa. Needs a bootstrap-ready context with the multiplication and bootstrapping rotation keys.

    Raises:
        ValueError: "[approxSigmoidWide] Parameter should be bootstrappable."; "[approxSigmoidWide] The input
            ciphertext level >= 4is needed."; "[approxSigmoidWide] domainExtensionOrder should be an integer
            lying in [0, 10]".
    """
def sigmoid(eval: HomEvaluator, op: Ciphertext, res: Ciphertext, range: float = 8.0) -> None:
    """1 / (1 + e^-x) for inputs in [-8, 8], or [-16, 16] for a range above 8: a scaling and a degree-31 series,
    7 levels. On a bootstrap-ready context it needs an input level of at least 4 and an encryption level of
    at least 9, with a guard at 9 after the scaling; otherwise an input level of at least 6 (7 to finish).
    Result level 5 on FGb, 22 on FVa.

    Raises:
        ValueError: "[approxSigmoid] Input range must be less or equal than 16.0"; "[approxSigmoid] The input
            ciphertext level >= 4 is needed for bootstrappable parameter." (6, "for not bootstrappable
            parameter.", otherwise).
    """
def relu(eval: HomEvaluator, op: Ciphertext, res: Ciphertext) -> None:
    """max(op, 0) for inputs in [-1, 1], a polynomial of 4 levels. On a bootstrap-ready context it needs an
    encryption level of at least 7 and guards at 7; otherwise an input level of at least 4. Result level 8 on
    FGb, 25 on FVa.

    Raises:
        ValueError: "[approxReLU] The encryption level >= 7 is needed for bootstrappbale parameter.";
            "[approxReLU] The input ciphertext level >= 4 is needed for not bootstrappable parameter.".
    """
def sqrt(eval: HomEvaluator, op: Ciphertext, res: Ciphertext, num_iter: int = 17) -> None:
    """sqrt(op) for inputs in (0, 3): num_iter iterations, 1 level each on the result and 2 on its companion,
    with a guard at 5 on both before every iteration. Needs an encryption level of at least 5. Result level 10
    on FGb, 8 on FVa. Needs a bootstrap-ready context with the multiplication and bootstrapping rotation keys.

    Raises:
        ValueError: "[approxSqrt] Parameter should be bootstrappable."; "Iterations must be positive.";
            "[approxSqrt] The encryption level >= 5 is needed for bootstrappbale parameter.".
        RuntimeError: "[bootstrap] Level of ciphertext should be >= 3.".
    """
def log_e(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    log_range: int = 18,
    greater_than_one: bool = True,
) -> None:
    """The logarithm to base e for inputs in [1, 2^log_range], or in [2^-log_range, 1] with `greater_than_one=False`: an
    eighth-root Newton iteration (with the extended bootstrap of `inverse` for a low input), then a series of 6
    levels with a guard at 9 before it. Needs an input level of at least 4 (3 with `greater_than_one=False`). Result
    level 6 on FGb, 10 on FVa. Needs a bootstrap-ready context with the multiplication and bootstrapping rotation
    keys.

    Raises:
        ValueError: "[approxLogForGreaterThanOne] Parameter should be bootstrappable.";
            "[approxLogForGreaterThanOne] The input ciphertext level >= 4 is needed." (`ForLessThanOne` and 3
            with `greater_than_one=False`).
    """
def log_2(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    log_range: int = 18,
    greater_than_one: bool = True,
) -> None:
    """The logarithm to base 2 for inputs in [1, 2^log_range], or in [2^-log_range, 1] with `greater_than_one=False`: an
    eighth-root Newton iteration (with the extended bootstrap of `inverse` for a low input), then a series of 6
    levels with a guard at 9 before it. Needs an input level of at least 4 (3 with `greater_than_one=False`). Result
    level 6 on FGb, 10 on FVa. Needs a bootstrap-ready context with the multiplication and bootstrapping rotation
    keys.

    Raises:
        ValueError: "[approxLogForGreaterThanOne] Parameter should be bootstrappable.";
            "[approxLogForGreaterThanOne] The input ciphertext level >= 4 is needed." (`ForLessThanOne` and 3
            with `greater_than_one=False`).
    """
def log_10(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    log_range: int = 18,
    greater_than_one: bool = True,
) -> None:
    """The logarithm to base 10 for inputs in [1, 2^log_range], or in [2^-log_range, 1] with `greater_than_one=False`:
    an eighth-root Newton iteration (with the extended bootstrap of `inverse` for a low input), then a series of 6
    levels with a guard at 9 before it. Needs an input level of at least 4 (3 with `greater_than_one=False`). Result
    level 6 on FGb, 10 on FVa. Needs a bootstrap-ready context with the multiplication and bootstrapping rotation
    keys.

    Raises:
        ValueError: "[approxLogForGreaterThanOne] Parameter should be bootstrappable.";
            "[approxLogForGreaterThanOne] The input ciphertext level >= 4 is needed." (`ForLessThanOne` and 3
            with `greater_than_one=False`).
    """
def log(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    base: float,
    log_range: int = 18,
    greater_than_one: bool = True,
) -> None:
    """The logarithm to base `base` for inputs in [1, 2^log_range], or in [2^-log_range, 1] with
    `greater_than_one=False`: an eighth-root Newton iteration (with the extended bootstrap of `inverse` for a low
    input), then a series of 6 levels with a guard at 9 before it. Needs an input level of at least 4 (3 with
    `greater_than_one=False`). Result level 6 on FGb, 10 on FVa. Needs a bootstrap-ready context with the
    multiplication and bootstrapping rotation keys.

    Raises:
        ValueError: "[approxLogForGreaterThanOne] Parameter should be bootstrappable.";
            "[approxLogForGreaterThanOne] The input ciphertext level >= 4 is needed." (`ForLessThanOne` and 3
            with `greater_than_one=False`); "[approxLogForGreaterThanOne] The base must be greater than zero".
    """
