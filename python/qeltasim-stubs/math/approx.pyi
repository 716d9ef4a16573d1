from qeltasim import Ciphertext, HomEvaluator

def sign(eval: HomEvaluator, op: Ciphertext, res: Ciphertext, numiter_g: int = 8, numiter_f: int = 3) -> None: ...
def compare(
    eval: HomEvaluator,
    op1: Ciphertext,
    op2: Ciphertext,
    res: Ciphertext,
    numiter_g: int = 8,
    numiter_f: int = 3,
) -> None: ...
def min_max(
    eval: HomEvaluator,
    op1: Ciphertext,
    op2: Ciphertext,
    min: Ciphertext,
    max: Ciphertext,
    numiter_g: int = 8,
    numiter_f: int = 3,
) -> None: ...
def discrete_equal_zero(eval: HomEvaluator, op: Ciphertext, res: Ciphertext) -> None: ...
def discrete_equal(eval: HomEvaluator, op1: Ciphertext, op2: Ciphertext, res: Ciphertext) -> None: ...
def inverse_wide(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    init: float,
    num_iter: int,
    de_rate: float,
    de_iter_num: int,
) -> None: ...
def inverse(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    init: float | None = None,
    num_iter: int | None = None,
    greater_than_one: bool = True,
) -> None:
    """defaul values are init=pow(2, -18), num_iter=23 if greater_than_one==true, otherwise init=pow(2, -10), num_iter=15"""
def sqrt_inverse(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    init: float | None = None,
    num_iter: int | None = None,
    greater_than_one: bool = True,
) -> None:
    """defaul values are init=pow(2, -9), num_iter=20 if greater_than_one==true, otherwise init=pow(2, -5), num_iter=14"""
def sigmoid_wide(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    domain_range: float = 27.0,
    domain_extension_order: int = 10,
    domain_extension_rate: float = 2.0,
) -> None: ...
def sigmoid(eval: HomEvaluator, op: Ciphertext, res: Ciphertext, range: float = 8.0) -> None: ...
def relu(eval: HomEvaluator, op: Ciphertext, res: Ciphertext) -> None: ...
def sqrt(eval: HomEvaluator, op: Ciphertext, res: Ciphertext, num_iter: int = 17) -> None: ...
def log_e(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    log_range: int = 18,
    greater_than_one: bool = True,
) -> None: ...
def log_2(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    log_range: int = 18,
    greater_than_one: bool = True,
) -> None: ...
def log_10(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    log_range: int = 18,
    greater_than_one: bool = True,
) -> None: ...
def log(
    eval: HomEvaluator,
    op: Ciphertext,
    res: Ciphertext,
    base: float,
    log_range: int = 18,
    greater_than_one: bool = True,
) -> None: ...
