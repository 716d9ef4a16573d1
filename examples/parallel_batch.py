"""Encrypted inference over a batch of ciphertexts, split across worker processes.

A clear logistic-regression model scores 16 ciphertexts of 64 samples each (4 features per sample, sample i in
the slots 4i ... 4i + 3): a product with the tiled weights (a clear Message), a rotate-and-add over each block
of 4 slots, the bias and `sigmoid`. The batch is cut into chunks that worker processes score:

  --engine dask       Dask's LocalCluster on 127.0.0.1 (`pip install "dask[distributed]"`; the default when
                      it is installed), worker processes with one thread each, no dashboard
  --engine processes  worker processes of multiprocessing, each with a pipe of its own (the default without
                      Dask)
  --engine serial     the chunks one after the other in this process

A worker that dies (killed, out of memory) ends the run with an error, never a hang: the process engine stops
at once with concurrent.futures.process.BrokenProcessPool naming the worker; Dask starts a new worker and
runs the chunk again, and reports distributed.KilledWorker once a chunk has lost ALLOWED_FAILURES workers.

Contexts, ciphertexts and messages travel to the workers by pickle. An evaluator and its key pack do not
pickle, so each chunk's worker builds its own evaluator from the context and the path of the key directory,
which every worker reads (on one machine, a temporary directory; across machines it would have to be on a
shared file system); the secret key stays in this process, which encrypts and decrypts. The results must equal
those of one evaluator scoring the whole batch in this process, to the last bit of every ciphertext file: the
program exits non-zero if one differs.
"""
import argparse
import importlib.util
import logging
import multiprocessing
import multiprocessing.connection
import os
import pickle
import sys
import tempfile
import time
from concurrent.futures.process import BrokenProcessPool

import numpy as np

import qeltasim as q
from qeltasim.math import approx

F = 4  # features per sample, a power of two
SAMPLES = 64  # per ciphertext
BATCH = 16  # ciphertexts
CHUNKS = 4  # more chunks than workers, so that a worker that finishes early takes the next one
WEIGHTS, BIAS = np.array([2.0, -1.5, 1.0, 0.5]), 0.25
ALLOWED_FAILURES = 2  # Dask: workers a chunk may lose before the run fails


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


def run_serial(jobs, workers, fn=score_chunk):
    return [fn(job) for job in jobs]


def serve(conn, fn):
    """A worker: runs fn on each job that arrives on conn and sends back its result, until conn closes."""
    while True:
        try:
            index, job = conn.recv()
        except EOFError:  # no more jobs
            return
        try:
            reply = (index, True, fn(job))
        except Exception as e:  # noqa: BLE001 - raised again in the parent
            reply = (index, False, e)
        conn.send(reply)


def run_processes(jobs, workers, fn=score_chunk):
    # Fresh interpreters rather than forks, as on a cluster: everything a worker uses arrives by pickle. Each
    # worker has a pipe of its own: a pool whose workers share one result queue hangs for good when one of
    # them dies while it holds the queue's lock, and a dead worker here is seen at once by its sentinel.
    spawn = multiprocessing.get_context("spawn")
    results = [None] * len(jobs)
    waiting = list(enumerate(jobs))[::-1]
    busy = {}  # connection -> (process, chunk)
    processes = []

    def lost(process, chunk):
        process.join(1)
        return BrokenProcessPool(f"worker process {process.pid} ended (exit code {process.exitcode}) while it "
                                 f"scored chunk {chunk}")

    def give(conn, process):
        if waiting:
            chunk, job = waiting.pop()
            busy[conn] = (process, chunk)
            try:
                conn.send((chunk, job))
            except OSError:  # its end of the pipe closed: the worker is gone
                raise lost(process, chunk) from None

    try:
        for _ in range(max(1, min(workers, len(jobs)))):
            conn, theirs = spawn.Pipe()
            process = spawn.Process(target=serve, args=(theirs, fn), daemon=True)
            process.start()
            theirs.close()  # so that the worker's death closes the pipe for us
            processes.append(process)
            give(conn, process)
        while busy:
            sentinels = {process.sentinel: conn for conn, (process, _) in busy.items()}
            for ready in multiprocessing.connection.wait([*busy, *sentinels]):
                conn = sentinels.get(ready, ready)
                if conn not in busy:
                    continue  # its result and its end came together: read already
                process, chunk = busy.pop(conn)
                if ready is not conn and not conn.poll():
                    raise lost(process, chunk)
                try:
                    index, ok, value = conn.recv()
                except (EOFError, OSError):  # died while it sent its result
                    raise lost(process, chunk) from None
                if not ok:
                    raise value
                results[index] = value
                give(conn, process)
        return results
    finally:
        for process in processes:
            if process.is_alive():
                process.terminate()
        for process in processes:
            process.join(5)


def run_dask(jobs, workers, fn=score_chunk):
    import dask
    from distributed import Client, LocalCluster

    # No dashboard; the scheduler's small HTTP server (health checks) still starts, here on a free loopback
    # port rather than 8787, which another cluster may hold. The cluster's logs stay quiet: on a busy machine
    # its workers report heartbeats that race its shutdown, and a task that fails raises here anyway. A
    # worker that dies is replaced and its chunk run again, ALLOWED_FAILURES times at most.
    with dask.config.set({"distributed.scheduler.allowed-failures": ALLOWED_FAILURES}):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address=None, scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                               silence_logs=logging.CRITICAL)
        try:
            client = Client(cluster)
            try:
                # pure=False: Dask need not hash the jobs to see whether it has run them before.
                return client.gather(client.map(fn, jobs, pure=False))
            finally:
                close_quietly(client, "client")
        finally:
            close_quietly(cluster, "cluster")


def close_quietly(thing, name):
    """Closes a Dask client or cluster; a failure to close is a warning, never the run's error."""
    try:
        thing.close()
    except Exception as error:  # noqa: BLE001 - the run's own result or error is what matters
        # Closing can race a worker the nanny is restarting after a death ("can only join a started process",
        # "ConnectionPool is closed"); raised here it would hide the KilledWorker the run ended with, or lose
        # its results.
        print(f"warning: the Dask {name} did not close cleanly: {type(error).__name__}: {error}", file=sys.stderr)


ENGINES = {"dask": run_dask, "processes": run_processes, "serial": run_serial}


def lost_worker_errors():
    """What the engines raise for a worker that died."""
    if importlib.util.find_spec("distributed") is None:
        return (BrokenProcessPool,)
    from distributed import KilledWorker

    return (BrokenProcessPool, KilledWorker)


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
        try:
            done = ENGINES[args.engine](jobs, args.workers)
        except lost_worker_errors() as e:
            print(f"FAILED: {args.engine}: a worker died: {type(e).__name__}: {e}", file=sys.stderr)
            return 1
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
