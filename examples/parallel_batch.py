"""Encrypted inference over a batch of ciphertexts, split across worker processes.

A clear logistic-regression model scores 16 ciphertexts of 64 samples each (4 features per sample, sample i in
the slots 4i ... 4i + 3): a product with the tiled weights (a clear Message), a rotate-and-add over each block
of 4 slots, the bias and `sigmoid`. The batch is cut into chunks that worker processes score:

  --engine dask       Dask's LocalCluster on 127.0.0.1 (`pip install "dask[distributed]"`; the default when
                      it is installed), worker processes with one thread each, no dashboard
  --engine processes  concurrent.futures.ProcessPoolExecutor (the default without Dask)
  --engine serial     the chunks one after the other in this process

Contexts, ciphertexts and messages travel to the workers by pickle. An evaluator and its key pack do not
pickle, so each chunk's worker builds its own evaluator from the context and the path of the key directory,
which every worker reads (on one machine, a temporary directory; across machines it would have to be on a
shared file system); the secret key stays in this process, which encrypts and decrypts. The results must equal
those of one evaluator scoring the whole batch in this process, to the last bit of every ciphertext file: the
program exits non-zero if one differs.
"""
import argparse
import concurrent.futures
import importlib.util
import logging
import multiprocessing
import os
import pickle
import sys
import tempfile
import time

import numpy as np

import qeltasim as q
from qeltasim.math import approx

F = 4  # features per sample, a power of two
SAMPLES = 64  # per ciphertext
BATCH = 16  # ciphertexts
CHUNKS = 4  # more chunks than workers, so that a worker that finishes early takes the next one
WEIGHTS, BIAS = np.array([2.0, -1.5, 1.0, 0.5]), 0.25


def score_chunk(job):
    """Scores a chunk of ciphertexts; returns the id of the process that did it and the probabilities."""
    ctx, key_dir, weights, bias, samples = job
    ev = q.HomEvaluator(ctx, key_dir)  # its key pack reads each key from key_dir the first time it is needed
    probs = []
    for ct in samples:
        score, prob = q.Ciphertext(ctx), q.Ciphertext(ctx)
        ev.mult(ct, weights, score)  # w_j x_ij in every slot
        ev.left_rotate_reduce(score, 1, F, score)  # slot i*F: sum over j of w_j x_ij
        ev.add(score, bias, score)
        approx.sigmoid(ev, score, prob)  # no bootstrapping needed: 12 levels cover the product and the series
        probs.append(prob)
    return os.getpid(), probs


def run_serial(jobs, workers):
    return [score_chunk(job) for job in jobs]


def run_processes(jobs, workers):
    # Fresh interpreters rather than forks, as on a cluster: everything a worker uses arrives by pickle.
    spawn = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers, mp_context=spawn) as pool:
        return list(pool.map(score_chunk, jobs))


def run_dask(jobs, workers):
    from distributed import Client, LocalCluster

    # No dashboard; the scheduler's small HTTP server (health checks) still starts, here on a free loopback
    # port rather than 8787, which another cluster may hold. The cluster's logs stay quiet: on a busy machine
    # its workers report heartbeats that race its shutdown, and a task that fails raises here anyway.
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                      silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
        # pure=False: Dask need not hash the jobs to see whether it has run them before.
        return client.gather(client.map(score_chunk, jobs, pure=False))


ENGINES = {"dask": run_dask, "processes": run_processes, "serial": run_serial}


def main(argv=None):
    have_dask = importlib.util.find_spec("distributed") is not None
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--engine", choices=ENGINES, default="dask" if have_dask else "processes",
                        help="what runs the chunks (default: %(default)s)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default: %(default)s)")
    args = parser.parse_args(argv)
    if args.engine == "dask" and not have_dask:
        parser.error('--engine dask needs Dask: pip install "dask[distributed]"')

    rng = np.random.default_rng(19)
    features = rng.uniform(-1.0, 1.0, (BATCH, SAMPLES, F))
    want = 1 / (1 + np.exp(-(features @ WEIGHTS + BIAS)))  # |score| <= 5.25: inside sigmoid's [-8, 8]

    ctx = q.make_context(q.ParameterPreset.FGb)
    sk = q.SecretKey(ctx)
    with tempfile.TemporaryDirectory() as key_dir:
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()
        gen.save(key_dir)

        enc = q.Encryptor(ctx)
        batch = []
        for rows in features:
            ct = q.Ciphertext(ctx)
            enc.encrypt(q.Message(rows.ravel()), sk, ct)
            batch.append(ct)
        weights = q.Message(np.tile(WEIGHTS, SAMPLES))

        start = time.perf_counter()
        _, serial = score_chunk((ctx, key_dir, weights, BIAS, batch))
        serial_time = time.perf_counter() - start

        size = -(-BATCH // CHUNKS)
        jobs = [(ctx, key_dir, weights, BIAS, batch[i:i + size]) for i in range(0, BATCH, size)]
        start = time.perf_counter()
        done = ENGINES[args.engine](jobs, args.workers)
        engine_time = time.perf_counter() - start

    parallel = [prob for _, probs in done for prob in probs]
    elsewhere = [pid for pid, _ in done if pid != os.getpid()]
    print(f"{BATCH} ciphertexts of {SAMPLES} samples x {F} features on FGb; results at level {serial[0].level}")
    print(f"one evaluator in this process: {serial_time:.2f} s")
    print(f"{args.engine}: {len(elsewhere)} of {len(jobs)} chunks scored in {len(set(elsewhere))} other processes, "
          f"{engine_time:.2f} s with start-up")

    dec = q.Decryptor(ctx)
    error, differ = 0.0, []
    for i, (a, b) in enumerate(zip(serial, parallel)):
        msg_a, msg_b = q.Message(), q.Message()
        dec.decrypt(a, sk, msg_a)
        dec.decrypt(b, sk, msg_b)
        got_a, got_b = msg_a.to_numpy(), msg_b.to_numpy()
        # A pickle holds the ciphertext's file: level, rescale counter, slot count and every value's bits.
        if pickle.dumps(a) != pickle.dumps(b) or got_a.tobytes() != got_b.tobytes():
            differ.append(i)
        error = max(error, np.max(np.abs(got_a.real[::F] - want[i])))
    print(f"largest error against the clear model: {error:.1e}")

    if len(parallel) != BATCH or differ:
        print(f"FAILED: {len(parallel)} results, ciphertexts {differ} differ from the serial run")
        return 1
    if not error <= 2e-6:  # the accuracy of sigmoid on [-8, 8]
        print("FAILED: the probabilities miss the clear model")
        return 1
    print("OK: the parallel run matches the serial run bit for bit")
    return 0


if __name__ == "__main__":
    sys.exit(main())
