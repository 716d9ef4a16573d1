"""Encrypted statistics: mean, variance, standard deviation and correlation of two encrypted columns.

Sums come from rotate-and-add (`left_rotate_reduce`), which leaves the total in every slot; the square root
and the inverse square root are the library's approximations, which bootstrap by themselves when the level
runs low. The program checks every figure against NumPy and exits non-zero if one is off.
"""
import sys
import tempfile

import numpy as np

import qeltasim as q
from qeltasim.math import approx

N = 1024  # slots in use: a power of two, so that the rotate-and-add sum covers them exactly


def main():
    rng = np.random.default_rng(7)
    x = rng.uniform(0.0, 1.0, N)
    y = 0.6 * x + 0.4 * rng.uniform(0.0, 1.0, N)  # correlated with x

    ctx = q.make_context(q.ParameterPreset.FGb)
    q.make_bootstrappable(ctx)  # before the keys: the rotation bundle then holds what bootstrapping needs
    sk = q.SecretKey(ctx)
    with tempfile.TemporaryDirectory() as key_dir:
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()
        gen.save(key_dir)
        ev = q.HomEvaluator(ctx, key_dir)
        enc, dec = q.Encryptor(ctx), q.Decryptor(ctx)

        def encrypt(values):
            ct = q.Ciphertext(ctx)
            enc.encrypt(q.Message(values), sk, ct)  # a Message straight from a NumPy array
            return ct

        def decrypt(ct):
            msg = q.Message()
            dec.decrypt(ct, sk, msg)
            return msg.to_numpy().real

        def mean(ct):
            """E[ct] in every slot: sum of all N slots by rotations, then 1/N (one level)."""
            total, res = q.Ciphertext(ctx), q.Ciphertext(ctx)
            ev.left_rotate_reduce(ct, 1, N, total)
            ev.mult(total, 1.0 / N, res)
            return res

        def covariance(a, b):
            """E[ab] - E[a]E[b]."""
            ab, mean_a_mean_b, res = q.Ciphertext(ctx), q.Ciphertext(ctx), q.Ciphertext(ctx)
            ev.mult(a, b, ab)
            ev.mult(mean(a), mean(b), mean_a_mean_b)
            ev.sub(mean(ab), mean_a_mean_b, res)
            return res

        cx, cy = encrypt(x), encrypt(y)
        m, var_x, var_y, cov = mean(cx), covariance(cx, cx), covariance(cy, cy), covariance(cx, cy)

        std = q.Ciphertext(ctx)
        approx.sqrt(ev, var_x, std)  # inputs in (0, 3)

        # corr = cov / sqrt(var_x var_y); the product is below 1, hence the less-than-one form.
        var_xy, inv_sqrt, corr = q.Ciphertext(ctx), q.Ciphertext(ctx), q.Ciphertext(ctx)
        ev.mult(var_x, var_y, var_xy)
        approx.sqrt_inverse(ev, var_xy, inv_sqrt, greater_than_one=False)
        ev.mult(cov, inv_sqrt, corr)

        rows = [
            ("mean(x)", m, x.mean(), 1e-12),
            ("var(x)", var_x, x.var(), 1e-12),
            ("std(x)", std, x.std(), 1e-12),
            ("cov(x, y)", cov, np.cov(x, y, bias=True)[0, 1], 1e-12),
            ("corr(x, y)", corr, np.corrcoef(x, y)[0, 1], 1e-12),
        ]
        print(f"{N} encrypted pairs, encrypted at level {cx.level}\n")
        print(f"{'statistic':12s} {'encrypted':>12s} {'numpy':>12s} {'level':>5s}")
        failed = []
        for name, ct, want, limit in rows:
            got = decrypt(ct)[:N]
            print(f"{name:12s} {got[0]:12.8f} {want:12.8f} {ct.level:5d}")
            if not np.max(np.abs(got - want)) <= limit:  # every slot holds the statistic
                failed.append(name)
    if failed:
        print(f"\nFAILED: {', '.join(failed)}")
        return 1
    print("\nOK: every statistic matches NumPy")
    return 0


if __name__ == "__main__":
    sys.exit(main())
