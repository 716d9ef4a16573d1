from qeltasim import Ciphertext, HomEvaluator

def sort(eval: HomEvaluator, op: Ciphertext, res: Ciphertext, n: int, ascent: bool) -> None:
    """Sorts every aligned block of 2^ceil(log2 n) slots, ascending when `ascent` is true, with a bitonic network
    of k(k + 1)/2 compare-exchange stages (k = ceil(log2 n)). Keep the values in [-1, 1] and no more than 1
    apart. Each stage costs a `compare` and masked products, with guards at 4 and 5; 8 values end at level 7
    on FGb, 4 on FVa. Needs a bootstrap-ready context, the multiplication key, the rotation keys of the
    stages and the bootstrapping keys. Prints one progress line per stage on the process's standard output.

    Raises:
        ValueError: "[sort] n must be at least 1, got 0."; "[sort] n must not exceed the number of slots 2,
            got 3."; a missing rotation key ("[Load Rotation Key] no left rotation key for index 1").
        RuntimeError: "[bootstrap] Level of ciphertext should be >= 3.".
    """
