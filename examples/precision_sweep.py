"""The precision of a program's outputs over many draws of the error model: one noisy run is one draw.

The program scores 8192 samples of 4 features in one FGb ciphertext (a product with clear weights, a
rotate-and-add, a bias and `sigmoid`, as parallel_batch.py) and keeps two outputs, the scores and the
probabilities. Each seed runs it once under `insight.noisy(insight.ErrorModel(seed=seed))`, from the public-key
encryption of the features on; a run without a model gives the exact values it is measured against (the
simulator's own, approximation included), so the figures are the errors a real scheme would add. A slot's bits
are -log2(|noisy - exact| / max(1, |exact|)); an output's precision in one run is its worst slot. The report
gives, per output, the distribution of that figure over the seeds (min, 5th percentile, median) and the median
of the mean error's bits. The seeds run on parallel_batch.py's engines:

  --engine dask       Dask's LocalCluster on 127.0.0.1 (the default when `distributed` is installed)
  --engine processes  worker processes of its own pool (the default without Dask)
  --engine serial     one after the other in this process

Each worker builds its evaluator from the context and the key directory and sends
the outputs back by pickle, so the secret key stays here. --verify K runs the first K seeds once more in this
process: their outputs must be the same to the last bit, or the program exits non-zero.
"""
import argparse
import importlib.util
import os
import pickle
import sys
import tempfile

import numpy as np

import qeltasim as q
from qeltasim import insight
from qeltasim.math import approx

# The engines of parallel_batch.py, beside this file (on sys.path, so that spawned workers import it too).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import parallel_batch  # noqa: E402

ENGINES = parallel_batch.ENGINES

F = 4  # features per sample
WEIGHTS, BIAS = np.array([2.0, -1.5, 1.0, 0.5]), 0.25
OUTPUTS = ("score", "probability")


def program(ctx, key_dir, features, seed):
    """The program's outputs (ciphertexts), under the model of `seed` (None: exactly)."""
    pack = q.KeyPack(ctx, key_dir)
    ev = q.HomEvaluator(ctx, pack)

    def run():
        x = q.Ciphertext(ctx)
        q.Encryptor(ctx).encrypt(q.Message(features), pack, x)
        score, prob = q.Ciphertext(ctx), q.Ciphertext(ctx)
        ev.mult(x, q.Message(np.tile(WEIGHTS, len(features) // F)), score)
        ev.left_rotate_reduce(score, 1, F, score)  # slot i*F: sum over j of w_j x_ij
        ev.add(score, BIAS, score)
        approx.sigmoid(ev, score, prob)
        return score, prob

    if seed is None:
        return run()
    with insight.noisy(insight.ErrorModel(seed=seed)):
        return run()


def sweep_job(job):
    ctx, key_dir, features, seed = job
    return seed, program(ctx, key_dir, features, seed)


def bits(got, want):
    """-log2 of the worst and of the mean |error| / max(1, |exact|) over the samples' slots."""
    err = np.abs(got - want) / np.maximum(1.0, np.abs(want))
    with np.errstate(divide="ignore"):
        return float(-np.log2(err.max())), float(-np.log2(err.mean()))


def main(argv=None):
    have_dask = importlib.util.find_spec("distributed") is not None
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", choices=ENGINES, default="dask" if have_dask else "processes",
                        help="what runs the seeds (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default: %(default)s)")
    parser.add_argument("--seeds", type=int, default=32, help="how many seeds, 0 ... n-1 (default: %(default)s)")
    parser.add_argument("--verify", type=int, default=2, metavar="K",
                        help="seeds run again serially and compared bit for bit (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.engine == "dask" and not have_dask:
        parser.error('--engine dask needs Dask: pip install "dask[distributed]"')
    if args.seeds < 1 or not 0 <= args.verify <= args.seeds:
        parser.error("--seeds must be at least 1 and --verify within [0, seeds]")

    ctx = q.make_context(q.ParameterPreset.FGb)
    n = q.get_log_full_slots(ctx)
    features = np.random.default_rng(19).uniform(-1.0, 1.0, 1 << n)
    sk = q.SecretKey(ctx)
    dec = q.Decryptor(ctx)

    def decrypt(ct):
        msg = q.Message()
        dec.decrypt(ct, sk, msg)
        return msg.to_numpy()[::F]  # the samples' slots

    with tempfile.TemporaryDirectory() as key_dir:
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()
        gen.save(key_dir)
        exact = [decrypt(ct) for ct in program(ctx, key_dir, features, None)]
        jobs = [(ctx, key_dir, features, seed) for seed in range(args.seeds)]
        try:
            done = sorted(ENGINES[args.engine](jobs, args.workers, fn=sweep_job), key=lambda r: r[0])
        except parallel_batch.lost_worker_errors() as e:
            print(f"FAILED: {args.engine}: a worker died: {type(e).__name__}: {e}", file=sys.stderr)
            return 1
        again = [sweep_job(job) for job in jobs[:args.verify]]

    figures = np.array([[bits(decrypt(ct), want) for ct, want in zip(outs, exact)] for _, outs in done])
    print(f"{args.seeds} seeds on {args.engine}, default error model, FGb, {len(exact[0])} samples")
    print("| output | worst slot: min | 5th percentile | median | mean error: median |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for i, name in enumerate(OUTPUTS):
        worst, mean = figures[:, i, 0], figures[:, i, 1]
        print(f"| {name} | {worst.min():.2f} | {np.percentile(worst, 5):.2f} | {np.median(worst):.2f} | "
              f"{np.median(mean):.2f} |")
    for seed, outs in done:
        print(f"seed {seed}: " + ", ".join(f"{name} {w:.3f} / {m:.3f}" for name, (w, m)
                                           in zip(OUTPUTS, figures[seed])))
    differ = [seed for seed, outs in again if [pickle.dumps(c) for c in outs] !=
              [pickle.dumps(c) for c in done[seed][1]]]
    if differ:
        print(f"FAILED: seeds {differ} differ from a serial run of the same seed")
        return 1
    print(f"OK: {args.verify} seeds checked bit for bit against a serial run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
