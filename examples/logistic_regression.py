"""Logistic-regression inference on encrypted data: a model trained in the clear scores encrypted samples.

Layout: sample i occupies the F slots i*F ... i*F + F - 1. One multiplication by the tiled weights (a clear
Message, one level), a rotate-and-add over each block of F slots (`left_rotate_reduce`), the bias, and the
library's `sigmoid` give the probability of sample i in slot i*F. The other slots of each block hold partial
sums that the reader ignores. The program checks the probabilities against NumPy and exits non-zero if one
is off.
"""
import sys
import tempfile

import numpy as np

import qeltasim as q
from qeltasim.math import approx

F = 4  # features per sample, a power of two
SAMPLES = 256


def train(features, labels, steps=500, rate=0.5):
    """Plain gradient descent on the log-loss, in the clear."""
    w, b = np.zeros(features.shape[1]), 0.0
    for _ in range(steps):
        p = 1 / (1 + np.exp(-(features @ w + b)))
        w -= rate * features.T @ (p - labels) / len(labels)
        b -= rate * np.mean(p - labels)
    return w, b


def main():
    rng = np.random.default_rng(11)
    true_w = np.array([2.0, -1.5, 1.0, 0.5])
    features = rng.uniform(-1.0, 1.0, (SAMPLES, F))
    labels = (rng.uniform(size=SAMPLES) < 1 / (1 + np.exp(-(features @ true_w)))).astype(float)
    w, b = train(features, labels)
    z = features @ w + b
    assert np.all(np.abs(z) <= 8.0), "sigmoid's default series covers [-8, 8]"

    ctx = q.make_context(q.ParameterPreset.FGb)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    with tempfile.TemporaryDirectory() as key_dir:
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()
        gen.save(key_dir)
        pack = q.KeyPack(ctx, key_dir)
        ev = q.HomEvaluator(ctx, pack)

        # The data owner encrypts its samples, one row after the other, with the public key.
        samples = q.Ciphertext(ctx)
        q.Encryptor(ctx).encrypt(q.Message(features.ravel()), pack, samples)

        # The model owner scores them without seeing them.
        scores, prob = q.Ciphertext(ctx), q.Ciphertext(ctx)
        ev.mult(samples, q.Message(np.tile(w, SAMPLES)), scores)  # w_j x_ij in every slot
        ev.left_rotate_reduce(scores, 1, F, scores)  # slot i*F: sum over j of w_j x_ij
        ev.add(scores, b, scores)
        approx.sigmoid(ev, scores, prob)

        msg = q.Message()
        q.Decryptor(ctx).decrypt(prob, sk, msg)
        got = msg.to_numpy().real[::F]

    want = 1 / (1 + np.exp(-z))
    error = np.max(np.abs(got - want))
    agree = np.mean((got > 0.5) == (want > 0.5))
    print(f"{SAMPLES} encrypted samples of {F} features; result at level {prob.level}")
    print(f"weights {np.round(w, 3)}, bias {b:.3f}; training accuracy {np.mean((want > 0.5) == labels):.1%}")
    print(f"largest error of the encrypted probabilities: {error:.1e}; same class as in the clear: {agree:.0%}")
    if not (error <= 2e-6 and agree == 1.0):  # 2e-6: the accuracy of sigmoid on [-8, 8]
        print("FAILED")
        return 1
    print("OK: encrypted inference matches the clear model")
    return 0


if __name__ == "__main__":
    sys.exit(main())
