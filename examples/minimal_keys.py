"""The smallest key directory a program runs with, found by recording it once (qeltasim.insight).

A two-layer score, sigmoid(2 sigmoid(w . x + b) - 1) over 16 features packed in the slots, is run once on a
key directory with every common key while a recording notes each key its operations fetch. The key manifest
is written as JSON, exactly those keys are generated into a second directory, and the program runs again
there, with the same result to the last bit.
"""
import os
import sys
import tempfile

import numpy as np

import qeltasim as q
from qeltasim import insight
from qeltasim.math import approx

FEATURES = 16


def score(ctx, sk, key_dir, x, w, b):
    """The score in every slot: products, a rotate-and-sum, two sigmoids (the second bootstraps)."""
    pack = q.KeyPack(ctx, key_dir)
    ev = q.HomEvaluator(ctx, pack)
    ct, acc, moved, out = q.Ciphertext(ctx), q.Ciphertext(ctx), q.Ciphertext(ctx), q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(q.Message(list(x)), pack, ct)
    ev.mult(ct, q.Message(list(w)), acc)
    step = 1
    while step < FEATURES:
        ev.left_rotate(acc, step, moved)
        ev.add(acc, moved, acc)
        step *= 2
    ev.add(acc, b, acc)
    approx.sigmoid(ev, acc, out)
    ev.mult(out, 2, out)
    ev.sub(out, 1, out)
    approx.sigmoid(ev, out, out)
    result = q.Message()
    q.Decryptor(ctx).decrypt(out, sk, result)
    return result.to_numpy()


def main():
    rng = np.random.default_rng(5)
    x, w, b = rng.uniform(-1, 1, FEATURES), rng.uniform(-0.4, 0.4, FEATURES), 0.1
    ctx = q.make_context(q.ParameterPreset.FGb)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    with tempfile.TemporaryDirectory() as work:
        everything = os.path.join(work, "all")
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()
        gen.save(everything)

        with insight.record() as rec:
            first = score(ctx, sk, everything, x, w, b)
        manifest_path = os.path.join(work, "keys.json")
        rec.keys.save(manifest_path)
        print(rec.summary(top=3))

        minimal = os.path.join(work, "minimal")
        gen = q.KeyGenerator(ctx, sk)
        insight.KeyManifest.load(manifest_path).generate(gen)
        gen.save(minimal)
        again = score(ctx, sk, minimal, x, w, b)

        held = len(os.listdir(os.path.join(everything, "PK")))
        needed = len(os.listdir(os.path.join(minimal, "PK")))
    want = 1 / (1 + np.exp(-(2 / (1 + np.exp(-(w @ x + b))) - 1)))
    print(f"\nkey files: {needed} of {held}; score {first[0].real:.9f}, NumPy {want:.9f}")
    if not (np.array_equal(first, again) and abs(first[0].real - want) < 1e-5):
        print("FAILED: the minimal key directory gave another result")
        return 1
    print("OK: the program runs on its minimal key directory with the same result")
    return 0


if __name__ == "__main__":
    sys.exit(main())
