"""qeltasim demo: one encrypted vector through arithmetic, rotations and the approximation library.

Each step runs homomorphically, with the level, key and bootstrapping rules of a real library enforced,
then decrypts its result and compares it with the exact answer from NumPy. The demo exits non-zero if a
step misses the accuracy its function promises for inputs in its domain. The whole run is recorded
(qeltasim.insight): it ends with the summary of its evaluator calls and the keys it needed.

The steps then run again under insight's default error model, the errors a real scheme adds (an
assumption, not a measurement): the "bits" column is the precision that run reaches against the exact
answer, the worst over its values.
"""
import contextlib
import os
import sys
import tempfile
import time

import numpy as np

import qeltasim as q
from qeltasim import insight
from qeltasim.math import approx
from qeltasim.math.sort import sort

SLOTS = 256


@contextlib.contextmanager
def native_stdout_into(lines):
    """The sort reports each stage on the process's own stdout, which sys.stdout redirection does not
    reach; collect those lines instead of printing them."""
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


class Report:
    """One line per step: its largest error against the exact answer, the accuracy the function promises
    for inputs in its domain (1e-12 for exact arithmetic and for what rests on the sign), the result's
    level and the time; then the precision in bits the same step reaches under the error model (the worst
    over its values)."""

    def __init__(self):
        self.failures = []
        self.rows = []

    def check(self, step, limit, got, want, result, start):
        seconds = time.perf_counter() - start
        error = float(np.max(np.abs(np.asarray(got) - np.asarray(want))))
        self.rows.append((step, error, limit, result.level, seconds, want))
        if not error <= limit:  # also catches NaN
            self.failures.append(step)

    def print(self, noisy):
        print(f"{'step':32s} {'max error':>10s} {'limit':>8s} {'level':>5s} {'time':>9s} {'bits':>6s}")
        for (step, error, limit, level, seconds, want), got in zip(self.rows, noisy):
            bits = insight.precision(np.asarray(got), np.asarray(want)).min
            print(f"{step:32s} {error:10.1e} {limit:8.0e} {level:5d} {seconds * 1e3:6.1f} ms {bits:6.1f}")


def run_steps(ev, ct, new, decrypt, check, real_inputs=False):
    """Every step on the encryption `ct` of x; check(step, limit, got, want, result, start) for each.
    real_inputs: keep only the real part of the scaled inputs of the approximations, as a program on a
    real scheme does: the imaginary part of their error grows with the scale, past their domain checks."""
    x = X

    def real(a):
        if real_inputs:
            ev.kill_imag(a, a)
        return a

    # Arithmetic and rotations: the sum of all slots lands in every slot after log2(256) rotate-adds.
    def slot_sum(a):
        total, moved = q.Ciphertext(a), new()
        for step in (1, 2, 4, 8, 16, 32, 64, 128):
            ev.left_rotate(total, step, moved)
            ev.add(total, moved, total)
        return total

    start = time.perf_counter()
    mean, var = new(), new()
    ev.mult(slot_sum(ct), 1 / SLOTS, mean)
    ev.sub(ct, mean, var)
    ev.square(var, var)
    ev.mult(slot_sum(var), 1 / SLOTS, var)
    check("mean and variance", 1e-12, [decrypt(mean)[0], decrypt(var)[0]], [x.mean(), x.var()], var, start)

    # Integer constants cost no level: 2x - 1 is still at the encryption level.
    start = time.perf_counter()
    centred, signs = new(), new()
    ev.mult(ct, 2, centred)
    ev.sub(centred, 1, centred)
    approx.sign(ev, centred, signs)
    check("sign(2x - 1)", 1e-12, decrypt(signs), np.sign(2 * x - 1), signs, start)

    # Compare every slot with its right-hand neighbour (a rotation by one).
    neighbour = new()
    ev.left_rotate(ct, 1, neighbour)
    start = time.perf_counter()
    greater = new()
    approx.compare(ev, ct, neighbour, greater)
    check("compare(x, next x)", 1e-12, decrypt(greater), (x > np.roll(x, -1)) * 1.0, greater, start)

    start = time.perf_counter()
    low, high = new(), new()
    approx.min_max(ev, ct, neighbour, low, high)
    check("min_max(x, next x)", 1e-12, np.r_[decrypt(low), decrypt(high)],
          np.r_[np.minimum(x, np.roll(x, -1)), np.maximum(x, np.roll(x, -1))], high, start)

    wide = new()  # 1 + 999x, in [1, 1000]
    ev.mult(ct, 999, wide)
    ev.add(wide, 1, wide)
    real(wide)
    start = time.perf_counter()
    inv = new()
    approx.inverse(ev, wide, inv)
    check("inverse(1 + 999x)", 1e-9, decrypt(inv), 1 / (1 + 999 * x), inv, start)

    start = time.perf_counter()
    root = new()
    approx.sqrt(ev, ct, root)
    check("sqrt(x)", 1e-12, decrypt(root), np.sqrt(x), root, start)

    start = time.perf_counter()
    spread, sig = new(), new()
    ev.mult(ct, 16, spread)
    ev.sub(spread, 8, spread)
    real(spread)
    approx.sigmoid(ev, spread, sig)
    check("sigmoid(16x - 8)", 2e-6, decrypt(sig), 1 / (1 + np.exp(-(16 * x - 8))), sig, start)

    start = time.perf_counter()
    log = new()
    approx.log_e(ev, wide, log)
    check("log_e(1 + 999x)", 5e-9, decrypt(log), np.log(1 + 999 * x), log, start)

    start = time.perf_counter()
    ordered, stages = new(), []
    with native_stdout_into(stages):
        sort(ev, ct, ordered, SLOTS, True)
    check(f"sort 256 values ({len(stages)} stages)", 1e-12, decrypt(ordered), np.sort(x), ordered, start)


# 256 distinct values in (0, 1), 1/256 apart, in random order.
X = np.random.default_rng(2024).permutation((np.arange(SLOTS) + 0.5) / SLOTS)


def main():
    started = time.perf_counter()
    # A context whose preset can bootstrap; make it bootstrap-ready before generating keys, since the
    # rotation keys that bootstrapping needs are part of the bundle only then.
    ctx = q.make_context(q.ParameterPreset.FGb)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)

    with tempfile.TemporaryDirectory() as key_dir:
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()  # encryption, multiplication, conjugation and rotation keys
        gen.save(key_dir)
        pack = q.KeyPack(ctx, key_dir)  # reads each key from key_dir when an operation first needs it
        ev = q.HomEvaluator(ctx, pack)
        dec = q.Decryptor(ctx)

        def new():
            return q.Ciphertext(ctx)

        def decrypt(ct):
            msg = q.Message()
            dec.decrypt(ct, sk, msg)
            return np.array(list(msg))

        key_files = len(os.listdir(os.path.join(key_dir, "PK")))
        # The recording sees this evaluator's calls only: the run under the error model uses another.
        recording = insight.record(ev).start()

        msg = q.Message(8)
        for i, v in enumerate(X):
            msg[i] = v
        ct = new()
        q.Encryptor(ctx).encrypt(msg, pack, ct)
        print(f"encrypted {SLOTS} values at level {ct.level}; keys in {key_dir}\n")

        report = Report()
        run_steps(ev, ct, new, decrypt, report.check)
        recording.stop()

        # The same steps under the default error model (an assumption, not a measurement of any library):
        # every encryption, rescaling, key switch and bootstrap adds the error a real scheme would.
        noisy, noisy_ev = [], q.HomEvaluator(ctx, pack)
        with insight.noisy(insight.ErrorModel(seed=2024)):
            with insight.record(noisy_ev, precision=True, keep_events=False) as noisy_recording:
                noisy_ct = new()
                q.Encryptor(ctx).encrypt(msg, pack, noisy_ct)
                run_steps(noisy_ev, noisy_ct, new, decrypt, lambda step, limit, got, *rest: noisy.append(got), True)
        report.print(noisy)
        outputs = noisy_recording.outputs

    total = time.perf_counter() - started
    if report.failures:
        print(f"\nFAILED: {', '.join(report.failures)} outside the stated accuracy ({total:.1f}s in all)")
    else:
        print(f"\nOK: every step within its stated accuracy ({total:.1f}s in all)")
    if outputs:
        # What the program decrypted, not its temporaries: the lowest output, and what cost it the most.
        low = min(outputs, key=lambda o: o.precision.min)
        print(f"under the error model, the lowest output has {low.precision.min:.1f} bits (decrypted at line {low.line})")
        step = low.worst_step
        if step is not None:
            where = " > ".join(step.scope) or "the program"
            print(f"  most bits lost on the way to it: {step.bits:.1f} in {step.operation} ({where}), line {step.line}")
    print()
    print(recording.summary())
    print(f"key manifest: {recording.keys} (the key directory held {key_files})")
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
