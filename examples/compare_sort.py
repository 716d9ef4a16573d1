"""Comparison and sorting on encrypted values: compare, min_max, discrete_equal and the bitonic sort.

All inputs lie in [0, 1], where the comparison is accurate to 1e-12 for values at least 1e-5 apart. The sort
reports each of its stages on the process's own standard output, below Python's sys.stdout; the program
collects those lines through the file descriptor. It checks every result against NumPy and exits non-zero
if one is off.
"""
import contextlib
import os
import sys
import tempfile

import numpy as np

import qeltasim as q
from qeltasim.math import approx
from qeltasim.math.sort import sort

N = 64


@contextlib.contextmanager
def native_stdout_into(lines):
    """Collect what C++ writes to file descriptor 1 (contextlib.redirect_stdout does not reach it)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+") as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            lines.extend(sink.read().splitlines())


def main():
    rng = np.random.default_rng(3)
    a = rng.permutation((np.arange(N) + 0.5) / N)  # distinct, 1/64 apart
    b = rng.uniform(0.0, 1.0, N)
    labels = rng.integers(0, 4, N).astype(float)  # small integers for the equality test

    ctx = q.make_context(q.ParameterPreset.FGb)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    with tempfile.TemporaryDirectory() as key_dir:
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()
        gen.save(key_dir)
        ev = q.HomEvaluator(ctx, key_dir)
        enc, dec = q.Encryptor(ctx), q.Decryptor(ctx)

        def encrypt(values):
            ct = q.Ciphertext(ctx)
            enc.encrypt(q.Message(values), sk, ct)
            return ct

        def decrypt(ct):
            msg = q.Message()
            dec.decrypt(ct, sk, msg)
            return msg.to_numpy().real

        ca, cb, cl = encrypt(a), encrypt(b), encrypt(labels)
        greater, low, high, is_two, ordered = (q.Ciphertext(ctx) for _ in range(5))
        approx.compare(ev, ca, cb, greater)  # 1 where a > b, 0 where a < b
        approx.min_max(ev, ca, cb, low, high)
        two = encrypt(np.full(N, 2.0))
        approx.discrete_equal(ev, cl, two, is_two)  # 1 where the label is 2, else 0
        stages = []
        with native_stdout_into(stages):
            sort(ev, ca, ordered, N, True)  # ascending

        rows = [
            ("compare(a, b)", greater, (a > b) * 1.0),
            ("min(a, b)", low, np.minimum(a, b)),
            ("max(a, b)", high, np.maximum(a, b)),
            ("label == 2", is_two, (labels == 2) * 1.0),
            (f"sort(a), {len(stages)} stages", ordered, np.sort(a)),
        ]
        print(f"{N} encrypted values per vector\n")
        print(f"{'operation':22s} {'max error':>10s} {'level':>5s}")
        failed = []
        for name, ct, want in rows:
            error = np.max(np.abs(decrypt(ct) - want))
            print(f"{name:22s} {error:10.1e} {ct.level:5d}")
            if not error <= 1e-9:
                failed.append(name)
    print(f"\nfirst sort stage reported: {stages[0]!r}")
    if failed:
        print(f"FAILED: {', '.join(failed)}")
        return 1
    print("OK: every comparison and the sort match NumPy")
    return 0


if __name__ == "__main__":
    sys.exit(main())
