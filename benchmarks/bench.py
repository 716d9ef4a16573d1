"""Benchmarks of qeltasim against memcpy, plain C++ loops of the same formulas and NumPy.

    make bench                     # release build into build/bench, then this script
    PYTHONPATH=build/bench .venv/bin/python benchmarks/bench.py [--quick] [--only SUBSTRING] [--out PATH]

Every case runs its contenders side by side in this one process, interleaved (library, references, library,
references, ...) for several rounds; a sample is the time per call over a batch of calls. The table shows the
median and the min-max over the rounds, and each ratio is the library's median over the reference's median
in the same run (these machines are noisy: compare ratios, never absolute times across runs). The results
go to benchmarks/results.json as {case: {"median_s", "ratio_vs_copy", "ratio_vs_kernel", "ratio_vs_numpy",
...}} (the ratios that apply).

References (benchmarks/refs.cpp, module qelta_bench, built with the library's flags):
- copy: memcpy of the operation's output bytes;
- kernel: a plain C++ loop of the evaluator's formula over the same number of slots (the kernel limit);
- numpy: the same arithmetic into preallocated outputs; for the algorithms the same operation sequence
  (benchmarks/numpy_algorithms.py), checked once to give the library's values within 1e-12 and its level;
- list, to_numpy and empty, for the "msg" cases: the same loop over a list of the message's values,
  msg.to_numpy() beside np.asarray(msg), and Message() beside Message(values).
Everything is called from Python, as a user calls the library: copy and kernel are bound to their arrays
beforehand, so that a call costs no more than calling an evaluator operation (and, like it, runs with the
interpreter's own memory pushed out of the caches by the data streaming through them).
Python overhead is a call from Python minus the same library call made from C++ (timed there), on the
smallest context.
"""
import argparse
import ctypes
import json
import os
import platform
import statistics
import struct
import sys
import tempfile
import time

# NumPy's BLAS starts worker threads that spin while idle, taking cores from the measurements; no benchmarked
# NumPy call uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qeltasim as q  # noqa: E402
import qelta_bench as refs  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy_algorithms as npa  # noqa: E402

P = q.ParameterPreset
HERE = os.path.dirname(os.path.abspath(__file__))

# Which ratio is held to which bound: (key, bound).
COPY_LIKE = [("ratio_vs_copy", 1.5)]
ARITHMETIC = [("ratio_vs_kernel", 1.25), ("ratio_vs_numpy", 1.0)]
ALGORITHM = [("ratio_vs_numpy", 0.5)]
SORT = [("ratio_vs_numpy", 0.35)]
SORT_FULL = [("ratio_vs_numpy", 0.35), ("peak_mib", 4.0)]
APPROXIMATION = [("ratio_vs_numpy", 0.25)]
SIGN = [("ratio_vs_numpy", 0.2)]
OVERHEAD = [("overhead_s", 1.5e-6)]
# The calls a program makes most: objects alone, and a float constant.
OVERHEAD_OBJECTS = [("overhead_s", 0.5e-6)]
OVERHEAD_FLOAT = [("overhead_s", 0.8e-6)]
RECORDED = [("per_op_s", 0.5e-6)]
CHECKED = [("ratio_vs_plain", 1.2)]
LIST_LIKE = [("ratio_vs_list", 2.0)]
AS_TO_NUMPY = [("ratio_vs_to_numpy", 1.1)]
FIXED = [("median_s", 1e-6)]
# Under an error model a call also draws a normal per value part; precision tracking replays it exactly.
NOISY = [("ratio_vs_plain", 3.0)]
PRECISE = [("ratio_vs_plain", 6.0)]
SMALL_CONTEXT = [("ratio_vs_small", 1.5)]
SCALED = [("ratio_vs_scaled", 1.0)]
FRESH = [("ratio_vs_reused", 1.1)]


class Env:
    """A bootstrap-ready context with its common keys in a key directory, an evaluator and an encryptor."""

    def __init__(self, preset, root):
        self.ctx = q.make_context(preset)
        q.make_bootstrappable(self.ctx)
        self.sk = q.SecretKey(self.ctx)
        gen = q.KeyGenerator(self.ctx, self.sk)
        gen.gen_common_keys()
        self.key_dir = tempfile.mkdtemp(dir=root)
        gen.save(self.key_dir)
        self.pack = q.KeyPack(self.ctx, self.key_dir)
        self.eval = q.HomEvaluator(self.ctx, self.pack)
        self.enc = q.Encryptor(self.ctx)
        self.dec = q.Decryptor(self.ctx)
        self.slots = 1 << q.get_log_full_slots(self.ctx)

    def encrypt(self, values):
        ct = q.Ciphertext(self.ctx)
        self.enc.encrypt(q.Message(np.asarray(values, dtype=np.complex128)), self.pack, ct)
        return ct

    def values(self, ct):
        msg = q.Message()
        self.dec.decrypt(ct, self.sk, msg)
        return msg.to_numpy()


# --- sampling ----------------------------------------------------------------------------------------------

def in_python(fn, reps):
    """A sample: seconds per call of fn() over a batch of reps calls made from Python, after one untimed call
    (the contender before it has just filled the caches with its own data)."""
    def sample():
        fn()
        start = time.perf_counter()
        for _ in range(reps):
            fn()
        return (time.perf_counter() - start) / reps
    return sample


def in_cpp(fn):
    """A sample from a reference that times its own repetitions in C++ and returns seconds per call; fn(1)
    first, untimed, as in_python does."""
    def sample():
        fn(1)
        return fn(None)
    return sample


def run_rounds(contenders, rounds):
    """Interleaved: every round takes one sample of each contender in turn, after one warm-up round."""
    for sample in contenders.values():
        sample()
    times = {label: [] for label in contenders}
    for _ in range(rounds):
        for label, sample in contenders.items():
            times[label].append(sample())
    return times


def summarise(times, extra=None):
    """median_s, min/max of the library, and the ratio of the library's median to each reference's."""
    lib = times["lib"]
    med = statistics.median(lib)
    out = {"median_s": med, "min_s": min(lib), "max_s": max(lib)}
    for label in times:
        if label not in ("lib", "cpp", "plain"):
            out[f"ratio_vs_{label}"] = med / statistics.median(times[label])
    out.update(extra or {})
    return out


# --- the cases ---------------------------------------------------------------------------------------------

def op_cases(env, quick):
    """Each evaluator operation against memcpy of its output bytes, the plain loop and NumPy."""
    n = env.slots
    rng = np.random.default_rng(n)
    x = (rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)).astype(np.complex128)
    y = (rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)).astype(np.complex128)
    o = np.empty_like(x)
    a, b, r = env.encrypt(x), env.encrypt(y), q.Ciphertext(env.ctx)
    ev = env.eval
    reps = max(8, (1 << 21) // n)  # about a millisecond per sample
    z = complex(0.37, 0.0)         # not within 1e-8 of an integer: multWithoutRescale and rescale

    def rotate_np():
        o[:n - 1] = x[1:]
        o[n - 1:] = x[:1]

    copy = in_python(refs.memcpy(o, x), reps)
    table = [
        ("add", lambda: ev.add(a, b, r), refs.kernel("add", x, y, o), lambda: np.add(x, y, out=o), ARITHMETIC),
        ("sub", lambda: ev.sub(a, b, r), refs.kernel("sub", x, y, o), lambda: np.subtract(x, y, out=o),
         ARITHMETIC),
        ("mult", lambda: ev.mult(a, b, r), refs.kernel("mult", x, y, o), lambda: np.multiply(x, y, out=o),
         ARITHMETIC),
        ("mult_const", lambda: ev.mult(a, z, r), refs.kernel_const(x, z, o), lambda: np.multiply(x, z, out=o),
         ARITHMETIC),
        ("negate", lambda: ev.negate(a, r), None, lambda: np.negative(x, out=o), COPY_LIKE),
        ("left_rotate", lambda: ev.left_rotate(a, 1, r), None, rotate_np, COPY_LIKE),
        ("conjugate", lambda: ev.conjugate(a, r), None, lambda: np.conjugate(x, out=o), COPY_LIKE),
        ("bootstrap", lambda: ev.bootstrap(a, r), None, lambda: np.copyto(o, x.real), COPY_LIKE),
        ("level_down", lambda: ev.level_down(a, 3, r), None, lambda: np.copyto(o, x), COPY_LIKE),
    ]
    for name, lib, kernel, numpy_fn, targets in table:
        contenders = {"lib": in_python(lib, reps), "copy": copy}
        if kernel is not None:
            contenders["kernel"] = in_python(kernel, reps)
        contenders["numpy"] = in_python(numpy_fn, reps)
        yield f"{name} 2^{n.bit_length() - 1}", contenders, (5 if quick else 41), targets, None


def algorithm_inputs(env):
    n = env.slots
    rng = np.random.default_rng(7)
    away_from_zero = rng.uniform(0.01, 1.0, n) * rng.choice([-1.0, 1.0], n)
    return {
        "sign": away_from_zero,
        "sigmoid": rng.uniform(-8.0, 8.0, n),
        "inverse": rng.uniform(1.0, 2.0 ** 17, n),
        "log_e": rng.uniform(1.0, 2.0 ** 17, n),
        "compare_a": rng.uniform(0.0, 1.0, n),  # the differences stay in the sign's domain
        "compare_b": rng.uniform(0.0, 1.0, n),
        "sqrt": rng.uniform(0.01, 1.0, n),
        "relu": rng.uniform(-1.0, 1.0, n),
        "discrete_equal_zero": rng.integers(-3, 4, n).astype(np.float64),
    }


def check_same(name, lib_values, lib_level, np_ct, slots=None):
    """The NumPy sequence gives the library's values within 1e-12 and its level, or the bench stops."""
    ref = np_ct.v if slots is None else np_ct.v.reshape(-1, slots).mean(axis=0)
    diff = float(np.max(np.abs(lib_values - ref)))
    if not diff <= 1e-12 or lib_level != np_ct.level:
        raise SystemExit(f"{name}: the NumPy sequence differs from the library (max |diff| {diff:.3g}, "
                         f"levels {lib_level} / {np_ct.level})")
    return diff


class quiet_stdout:
    """The sort writes a progress line per stage to the process's standard output; send it to /dev/null."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)

    def __exit__(self, *exc):
        os.dup2(self.saved, 1)
        os.close(self.saved)


def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def peak_extra_mib(fn):
    """The peak of the resident set during fn() above the resident set just before it, in MiB: freed heap
    is handed back first (malloc_trim), then the kernel's high-water mark is reset (clear_refs 5)."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        before = _status_kib("VmRSS")
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None
    fn()
    return (_status_kib("VmHWM") - before) / 1024.0


def algorithm_cases(env, quick):
    """Whole algorithms on the full slots against the same operation sequence in NumPy."""
    n = env.slots
    ev = env.eval
    nev = npa.Evaluator(n, level_after_bootstrap=12, top_level=24)  # FGb: bootstrap gives 12, chain 25
    inputs = algorithm_inputs(env)
    appx = q.math.approx
    # (name, library call, NumPy call, inputs, outputs, targets): inputs name algorithm_inputs, outputs count.
    plans = [
        ("sign", lambda c, r: appx.sign(ev, *c, *r), lambda c, r: npa.sign(nev, *c, *r), ["sign"], 1, SIGN),
        ("compare", lambda c, r: appx.compare(ev, *c, *r), lambda c, r: npa.compare(nev, *c, *r),
         ["compare_a", "compare_b"], 1, APPROXIMATION),
        ("min_max", lambda c, r: appx.min_max(ev, *c, *r), lambda c, r: npa.min_max(nev, *c, *r),
         ["compare_a", "compare_b"], 2, APPROXIMATION),
        ("discrete_equal_zero", lambda c, r: appx.discrete_equal_zero(ev, *c, *r),
         lambda c, r: npa.discrete_equal_zero(nev, *c, *r), ["discrete_equal_zero"], 1, APPROXIMATION),
        ("sqrt", lambda c, r: appx.sqrt(ev, *c, *r), lambda c, r: npa.sqrt(nev, *c, *r), ["sqrt"], 1,
         APPROXIMATION),
        ("sigmoid", lambda c, r: appx.sigmoid(ev, *c, *r), lambda c, r: npa.sigmoid(nev, *c, *r), ["sigmoid"], 1,
         APPROXIMATION),
        ("sqrt_inverse", lambda c, r: appx.sqrt_inverse(ev, *c, *r), lambda c, r: npa.sqrt_inverse(nev, *c, *r),
         ["inverse"], 1, APPROXIMATION),
        ("relu", lambda c, r: appx.relu(ev, *c, *r), lambda c, r: npa.relu(nev, *c, *r), ["relu"], 1,
         APPROXIMATION),
        ("inverse", lambda c, r: appx.inverse(ev, *c, *r), lambda c, r: npa.inverse(nev, *c, *r), ["inverse"], 1,
         APPROXIMATION),
        ("log_e", lambda c, r: appx.log_e(ev, *c, *r), lambda c, r: npa.log_e(nev, *c, *r), ["log_e"], 1,
         APPROXIMATION),
    ]
    for name, lib, numpy_fn, names, outputs, targets in plans:
        cts = [env.encrypt(inputs[k]) for k in names]
        res = [q.Ciphertext(env.ctx) for _ in range(outputs)]
        npins = [npa.Ct(n, ct.level) for ct in cts]
        for npin, k in zip(npins, names):
            npin.v[:] = inputs[k]
        npres = [npa.Ct(n) for _ in range(outputs)]
        lib(cts, res)
        numpy_fn(npins, npres)
        diff = max(check_same(name, env.values(r), r.level, npr) for r, npr in zip(res, npres))
        contenders = {"lib": in_python(lambda: lib(cts, res), 1),
                      "numpy": in_python(lambda: numpy_fn(npins, npres), 1)}
        yield f"{name} 2^{n.bit_length() - 1}", contenders, (3 if quick else 21), targets, {"max_abs_diff": diff}

    yield from sort_cases(env, nev, (10, n.bit_length() - 1), quick)


def sort_cases(env, nev, log_slots_list, quick):
    """The sort of 2^log_slots distinct values (replicated over the full slots) against the same network in
    NumPy; on the full slots also the peak of its resident memory."""
    n = env.slots
    ev = env.eval
    for log_slots in log_slots_list:
        slots = 1 << log_slots
        rng = np.random.default_rng(slots)
        values = rng.permutation(slots) / slots  # distinct values in [0, 1)
        ct, res = env.encrypt(values), q.Ciphertext(env.ctx)
        npin, npres = npa.Ct(n, ct.level), npa.Ct(n)
        npin.v[:] = np.tile(values, n // slots)
        sorter = npa.Sorter(nev, slots)

        def lib_sort(ct=ct, res=res, slots=slots):
            with quiet_stdout():
                q.math.sort.sort(ev, ct, res, slots, True)

        lib_sort()
        sorter.sort(npin, npres, slots, True)
        diff = check_same(f"sort 2^{log_slots}", env.values(res), res.level, npres, slots)
        extra = {"max_abs_diff": diff}
        big = slots == n
        if big:
            extra["peak_mib"] = peak_extra_mib(lib_sort)
        contenders = {"lib": in_python(lib_sort, 1),
                      "numpy": in_python(lambda s=sorter, a=npin, b=npres, k=slots: s.sort(a, b, k, True), 1)}
        rounds = (2 if quick else 7) if big else (3 if quick else 11)
        yield f"sort 2^{log_slots}", contenders, rounds, (SORT_FULL if big else SORT), extra


def fva_sort_cases(env, quick):
    """The sort on the 2^16 full slots of FVa: its ratio to NumPy must not grow with the size."""
    nev = npa.Evaluator(env.slots, level_after_bootstrap=16, top_level=29)  # FVa: bootstrap gives 16, chain 30
    yield from sort_cases(env, nev, (env.slots.bit_length() - 1,), quick)


def message_cases(quick):
    """Python access to a message against the same access to a list of its values (iteration, indexing),
    np.asarray against to_numpy, and what Message(values) costs for a single value."""
    rounds = 5 if quick else 21

    def iterate(seq):
        for _ in seq:
            pass

    def index(seq):
        for i in range(len(seq)):
            seq[i]

    for log in (10, 13, 16):
        n = 1 << log
        rng = np.random.default_rng(log)
        msg = q.Message(rng.normal(size=n) + 1j * rng.normal(size=n))
        values = msg.to_numpy().tolist()
        reps = max(2, (1 << 17) // n)
        yield (f"msg for z in msg 2^{log}",
               {"lib": in_python(lambda m=msg: iterate(m), reps), "list": in_python(lambda: iterate(values), reps)},
               rounds, LIST_LIKE, None)
        yield (f"msg msg[i] 2^{log}",
               {"lib": in_python(lambda m=msg: index(m), reps), "list": in_python(lambda: index(values), reps)},
               rounds, LIST_LIKE, None)
        yield (f"msg np.asarray(msg) 2^{log}",
               {"lib": in_python(lambda m=msg: np.asarray(m), 64 * reps),
                "to_numpy": in_python(lambda m=msg: m.to_numpy(), 64 * reps)},
               rounds, AS_TO_NUMPY, None)
    # Beside Message(), the cheapest construction there is: what any new object of the module costs.
    for name, values in (("[z]", [0.5 - 1j]), ("array[1]", np.array([0.5 - 1j]))):
        yield (f"msg Message({name}) fixed cost",
               {"lib": in_python(lambda v=values: q.Message(v), 20000), "empty": in_python(lambda: q.Message(), 20000)},
               rounds, FIXED, None)
    many = np.random.default_rng(1).normal(size=1 << 10).astype(np.complex128).tolist()
    yield ("msg Message(list) 2^10",
           {"lib": in_python(lambda: q.Message(many), 100),
            "numpy": in_python(lambda: np.array(many, dtype=np.complex128), 100)},
           rounds, [], None)


def smallest_context(root):
    """A custom context of 2^9 slots (logDimension 10, the smallest), from a context file."""
    return custom_context(root, 10)


def custom_context(root, log_dimension):
    """A custom context of 2^(log_dimension - 1) slots, from a context file."""
    path = os.path.join(root, f"custom{log_dimension}.ctx")
    with open(path, "wb") as f:
        # preset CUSTOM, logDimension, encryption level 3, gadget rank 1, prime sizes, chain length 4
        f.write(struct.pack("<I7Q", 13, log_dimension, 3, 1, 40, 40, 40, 4))
    return q.make_context_from_file(path)


def layout_cases(env, root, quick):
    """Messages of 2^10 and 2^13 slots on FGb (2^15 slots): a rotation-based reduction against the same on a
    context of that many slots ("small"); sign, sigmoid and the sort, which need a bootstrappable context (none
    has so few slots), against their cost on the full slots scaled down to the message plus the cost on the
    smallest message ("scaled": t(2^15) 2^(k-15) + t(2^0), for the sort of 64 values t(2^6))."""
    ev = env.eval
    appx = q.math.approx
    full_log = env.slots.bit_length() - 1
    rng = np.random.default_rng(17)

    def message(log_slots, lo=0.01, hi=1.0):
        n = 1 << log_slots
        return rng.uniform(lo, hi, n) * rng.choice([-1.0, 1.0], n)

    for k in (10, 13):
        n = 1 << k
        small = custom_context(root, k + 1)
        sk = q.SecretKey(small)
        gen = q.KeyGenerator(small, sk)
        gen.gen_common_keys()
        key_dir = tempfile.mkdtemp(dir=root)
        gen.save(key_dir)
        small_ev = q.HomEvaluator(small, q.KeyPack(small, key_dir))
        x = message(k)
        ct_small, res_small = q.Ciphertext(small), q.Ciphertext(small)
        q.Encryptor(small).encrypt(q.Message(x.astype(np.complex128)), sk, ct_small)
        ct, res = env.encrypt(x), q.Ciphertext(env.ctx)
        reps = max(4, (1 << 16) // n)
        contenders = {"lib": in_python(lambda c=ct, r=res, m=n: ev.left_rotate_reduce(c, 1, m, r), reps),
                      "small": in_python(lambda c=ct_small, r=res_small, m=n: small_ev.left_rotate_reduce(c, 1, m, r),
                                         reps)}
        yield f"left_rotate_reduce msg 2^{k} on FGb", contenders, (5 if quick else 21), SMALL_CONTEXT, None

    def scaled(full, least, k):
        def sample():
            return full() * 2.0 ** (k - full_log) + least()
        return sample

    for name in ("sign", "sigmoid"):
        fn = getattr(appx, name)
        lo, hi = (0.01, 1.0) if name == "sign" else (0.0, 8.0)
        runs = {}
        for k in (0, 10, 13, full_log):
            ct, res = env.encrypt(message(k, lo, hi)), q.Ciphertext(env.ctx)
            runs[k] = in_python(lambda c=ct, r=res: fn(ev, c, r), 1)
        for k in (10, 13):
            contenders = {"lib": runs[k], "scaled": scaled(runs[full_log], runs[0], k)}
            yield f"{name} msg 2^{k} on FGb", contenders, (3 if quick else 11), SCALED, None

    sorts = {}
    for k in (6, 10, 13, full_log):
        ct, res = env.encrypt(rng.permutation(1 << k) / (1 << k)), q.Ciphertext(env.ctx)

        def lib_sort(c=ct, r=res):
            with quiet_stdout():
                q.math.sort.sort(ev, c, r, 64, True)

        sorts[k] = in_python(lib_sort, 1)
    for k in (10, 13):
        contenders = {"lib": sorts[k], "scaled": scaled(sorts[full_log], sorts[6], k)}
        yield f"sort 64 of msg 2^{k} on FGb", contenders, (3 if quick else 7), SCALED, None


def fresh_result_cases(env, quick):
    """An operation into a new result object per call, as users write it, against one result reused."""
    ev = env.eval
    n = env.slots
    full_log = n.bit_length() - 1
    rng = np.random.default_rng(18)
    a, b, r = env.encrypt(rng.uniform(-1, 1, n)), env.encrypt(rng.uniform(-1, 1, n)), q.Ciphertext(env.ctx)
    reps = max(8, (1 << 21) // n)
    for name, fresh, reused in (
        ("add", lambda: ev.add(a, b, q.Ciphertext(env.ctx)), lambda: ev.add(a, b, r)),
        ("mult", lambda: ev.mult(a, b, q.Ciphertext(env.ctx)), lambda: ev.mult(a, b, r)),
    ):
        contenders = {"lib": in_python(fresh, reps), "reused": in_python(reused, reps)}
        yield f"{name} 2^{full_log} into a new result", contenders, (5 if quick else 41), FRESH, None


def overhead_cases(root, quick):
    """What a Python call costs beyond the same library call made from C++, on the smallest context."""
    ctx = smallest_context(root)
    ev = q.HomEvaluator(ctx, q.KeyPack(ctx))
    a, b, r = q.Ciphertext(ctx), q.Ciphertext(ctx), q.Ciphertext(ctx)
    reps = 20000
    calls = [
        ("min_level_for_bootstrap", "min_level_for_bootstrap", lambda: ev.min_level_for_bootstrap()),
        ("negate (3rd of 3 overloads)", "negate", lambda: ev.negate(a, r)),
        ("add c,c,c (7th of 7)", "add", lambda: ev.add(a, b, r)),
        ("sub c,c,c (7th of 7)", "sub", lambda: ev.sub(a, b, r)),
        ("mult c,c,c (6th of 6)", "mult", lambda: ev.mult(a, b, r)),
        ("add c,float,c (4th, converted)", "add_const", lambda: ev.add(a, 0.5, r)),
        ("left_rotate c (2nd of 2)", "left_rotate", lambda: ev.left_rotate(a, 0, r)),
        ("add c,c,c by keyword", "add", lambda: ev.add(op1=a, op2=b, res=r)),
    ]
    for name, op, call in calls:
        contenders = {"lib": in_python(call, reps),
                      "cpp": in_cpp(lambda k, op=op: refs.library(op, ev, a, b, r, k or reps))}
        targets = ([] if op == "min_level_for_bootstrap"  # no ciphertext operand
                   else OVERHEAD_OBJECTS if name == "add c,c,c (7th of 7)"
                   else OVERHEAD_FLOAT if op == "add_const" else OVERHEAD)
        yield f"call {name}", contenders, (3 if quick else 21), targets, None


def insight_cases(env, root, quick):
    """qeltasim.insight: a call recorded against the same call unrecorded ("plain"), per recorded operation.
    The unrecorded calls are the cases above: the hook costs them one flag test."""
    from qeltasim import insight

    ctx = smallest_context(root)
    ev = q.HomEvaluator(ctx, q.KeyPack(ctx))
    a, b, r = q.Ciphertext(ctx), q.Ciphertext(ctx), q.Ciphertext(ctx)
    reps = 20000

    def recorded(fn, keep):
        def run():
            with insight.record(keep_events=keep):
                fn()
        return run

    def batch(call, count=reps):
        def run():
            for _ in range(count):
                call()
        return run

    mult = batch(lambda: ev.mult(a, b, r))
    for keep in (False, True):
        contenders = {"lib": in_python(recorded(mult, keep), 1), "plain": in_python(mult, 1)}
        yield (f"recorded mult c,c,c{'' if keep else ' (aggregates)'}", contenders, (3 if quick else 15), RECORDED,
               {"ops": reps})

    appx = q.math.approx
    ct, res = env.encrypt(algorithm_inputs(env)["sign"]), q.Ciphertext(env.ctx)
    with insight.record() as rec:
        appx.sign(env.eval, ct, res)
    sign = lambda: appx.sign(env.eval, ct, res)  # noqa: E731
    contenders = {"lib": in_python(recorded(sign, True), 1), "plain": in_python(sign, 1)}
    yield f"recorded sign 2^{env.slots.bit_length() - 1}", contenders, (3 if quick else 21), RECORDED, {
        "ops": rec.event_count}

    # Checks: one pass over the inputs and one over the results of each approximation and program call.
    def checked(fn):
        def run():
            with insight.checks():
                fn()
        return run

    inputs = algorithm_inputs(env)
    for name in ("sign", "sigmoid"):
        ct, res = env.encrypt(inputs[name]), q.Ciphertext(env.ctx)
        def fn(c=ct, r=res, f=getattr(appx, name)):
            f(env.eval, c, r)

        contenders = {"lib": in_python(checked(fn), 1), "plain": in_python(fn, 1)}
        yield f"checked {name} 2^{env.slots.bit_length() - 1}", contenders, (3 if quick else 21), CHECKED, {"ops": 1}
    a15, b15, r15 = env.encrypt(inputs["sign"]), env.encrypt(inputs["sign"]), q.Ciphertext(env.ctx)
    add = batch(lambda: env.eval.add(a15, b15, r15), 100)
    contenders = {"lib": in_python(checked(add), 1), "plain": in_python(add, 1)}
    yield f"checked add 2^{env.slots.bit_length() - 1}", contenders, (3 if quick else 15), [], {"ops": 100}

    # The error model: the same calls with a model active (fresh errors in every result; approximations run
    # untiled), and with precision tracked against an exact shadow as well.
    model = insight.ErrorModel(seed=1)

    def noisy(fn, precision=False):
        def run():
            with insight.noisy(model):
                if precision:
                    with insight.record(precision=True, keep_events=False):
                        fn()
                else:
                    fn()
        return run

    mult15 = batch(lambda: env.eval.mult(a15, b15, r15), 20)
    ct, res = env.encrypt(inputs["sign"]), q.Ciphertext(env.ctx)
    sign = lambda: appx.sign(env.eval, ct, res)  # noqa: E731
    for label, fn, ops in (("mult", mult15, 20), ("sign", sign, 1)):
        for precision in (False, True):
            contenders = {"lib": in_python(noisy(fn, precision), 1), "plain": in_python(fn, 1)}
            yield (f"noisy {label} 2^{env.slots.bit_length() - 1}{' (precision)' if precision else ''}", contenders,
                   (3 if quick else 11), PRECISE if precision else NOISY, {"ops": ops})

    # Memory: what a kept event costs, against a recording of aggregates only.
    events = 200000
    many = lambda: [ev.add(a, b, r) for _ in range(events)]  # noqa: E731
    for keep in (True, False):
        holder = []

        def run(keep=keep, holder=holder):
            with insight.record(keep_events=keep) as kept:
                many()
            holder.append(kept)

        mib = peak_extra_mib(run)
        per_event = None if mib is None else mib * 1024 * 1024 / events
        holder.clear()
        contenders = {"lib": in_python(lambda keep=keep: insight.record(keep_events=keep).start().stop(), 100)}
        yield (f"record {events} events{'' if keep else ' (aggregates)'}", contenders, 3, [],
               {"bytes_per_event": per_event, "peak_mib": mib})


def durable_write(data, path):
    """What a save that survives a crash takes: a temporary beside the file, fsync, rename, fsync of the directory."""
    tmp = path + ".tmp"
    with open(tmp, "wb", buffering=0) as f:
        f.write(data)
        os.fsync(f.fileno())
    os.rename(tmp, path)
    fd = os.open(os.path.dirname(path), os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def io_cases(root, quick):
    """Save and load of a 2^16-slot ciphertext (NumPy writing and reading the same bytes alongside; for the
    durable save, the same bytes written the durable way), and gen_common_keys + save for FVa."""
    ctx = q.make_context(P.FVa)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    enc = q.Encryptor(ctx)
    n = 1 << q.get_log_full_slots(ctx)
    x = np.random.default_rng(3).uniform(-1, 1, n).astype(np.complex128)
    ct = q.Ciphertext(ctx)
    enc.encrypt(q.Message(x), sk, ct)
    path, np_path = os.path.join(root, "ct.bin"), os.path.join(root, "np.bin")
    buf = np.empty_like(x)

    def np_save():
        x.tofile(np_path)

    def np_load():
        with open(path, "rb") as f:
            f.seek(113)
            f.readinto(buf)

    ct.save(path)
    with open(path, "rb") as f:
        file_bytes = f.read()
    loaded = q.Ciphertext(ctx)
    yield "save 2^16", {"lib": in_python(lambda: ct.save(path), 4), "numpy": in_python(np_save, 4)}, \
        (3 if quick else 15), [], None
    yield "save 2^16 vs durable write", {"lib": in_python(lambda: ct.save(path), 4),
                                         "numpy": in_python(lambda: durable_write(file_bytes, np_path), 4)}, \
        (3 if quick else 15), [], None
    yield "load 2^16", {"lib": in_python(lambda: loaded.load(path), 4), "numpy": in_python(np_load, 4)}, \
        (3 if quick else 15), [], None

    key_dir = tempfile.mkdtemp(dir=root)

    def keys():
        gen = q.KeyGenerator(ctx, sk)
        gen.gen_common_keys()
        gen.save(key_dir)

    yield "gen_common_keys + save FVa", {"lib": in_python(keys, 1)}, (3 if quick else 11), [], None


# --- reporting ---------------------------------------------------------------------------------------------

def fmt_time(s):
    if s is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s * 1e9:.3g} ns"


def fmt_ratio(v):
    return "-" if v is None else f"{v:.2f}"


def judge(result, targets):
    """'ok' or 'MISS' per target key; None when the case has no target."""
    verdicts = []
    for key, bound in targets:
        value = result.get(key)
        if value is None:
            verdicts.append(f"{key}=?")
        elif value > bound:
            verdicts.append(f"MISS {key}")
    return None if not targets else (" ".join(verdicts) if verdicts else "ok")


def describe_targets(targets):
    names = {"ratio_vs_copy": "copy", "ratio_vs_kernel": "kernel", "ratio_vs_numpy": "numpy",
             "peak_mib": "MiB", "overhead_s": "us", "per_op_s": "us/op", "ratio_vs_plain": "plain",
             "ratio_vs_list": "list", "ratio_vs_to_numpy": "to_numpy", "median_s": "us",
             "ratio_vs_small": "small", "ratio_vs_scaled": "scaled", "ratio_vs_reused": "reused"}
    parts = []
    for key, bound in targets:
        parts.append(f"{names[key]}<={bound * 1e6:g}" if key in ("overhead_s", "per_op_s", "median_s")
                     else f"{names[key]}<={bound:g}")
    return " ".join(parts)


def print_header():
    print(f"{'case':34s} {'median':>9s} {'min - max':>19s} {'copy':>6s} {'kernel':>6s} {'numpy':>6s}  "
          f"{'extra':14s} {'target':24s} {'':4s}", flush=True)


def print_row(name, res, targets):
    extra = ""
    if "overhead_s" in res:
        extra = f"over {res['overhead_s'] * 1e6:.2f} us"
    elif "per_op_s" in res and name.startswith(("checked", "noisy")):
        extra = f"x{res['ratio_vs_plain']:.2f} plain"
    elif "per_op_s" in res:
        extra = f"+{res['per_op_s'] * 1e9:.0f} ns/op"
    elif "ratio_vs_list" in res:
        extra = f"x{res['ratio_vs_list']:.2f} list"
    elif "ratio_vs_to_numpy" in res:
        extra = f"x{res['ratio_vs_to_numpy']:.2f} to_numpy"
    elif "ratio_vs_empty" in res:
        extra = f"x{res['ratio_vs_empty']:.2f} Message()"
    elif any(f"ratio_vs_{label}" in res for label in ("small", "scaled", "reused")):
        label = next(label for label in ("small", "scaled", "reused") if f"ratio_vs_{label}" in res)
        extra = f"x{res[f'ratio_vs_{label}']:.2f} {label}"
    elif res.get("bytes_per_event") is not None:
        extra = f"{res['bytes_per_event']:.0f} B/event"
    elif res.get("peak_mib") is not None:
        extra = f"peak {res['peak_mib']:.1f} MiB"
    span = f"{fmt_time(res['min_s'])} - {fmt_time(res['max_s'])}"
    verdict = judge(res, targets) or ""
    print(f"{name:34s} {fmt_time(res['median_s']):>9s} {span:>19s} {fmt_ratio(res.get('ratio_vs_copy')):>6s} "
          f"{fmt_ratio(res.get('ratio_vs_kernel')):>6s} {fmt_ratio(res.get('ratio_vs_numpy')):>6s}  "
          f"{extra:14s} {describe_targets(targets):24s} {verdict}", flush=True)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="few rounds, for a smoke run")
    parser.add_argument("--only", default=None, help="run only the cases whose name contains this")
    parser.add_argument("--out", default=os.path.join(HERE, "results.json"), help="where the results go")
    args = parser.parse_args()

    print(f"qeltasim benchmarks on {cpu_model()} ({os.cpu_count()} CPUs), Python {platform.python_version()}, "
          f"NumPy {np.__version__}; slot kernels: {refs.kernel_path()}", flush=True)
    results, missed = {}, []
    with tempfile.TemporaryDirectory() as root:
        fgb = Env(P.FGb, root)
        fva = Env(P.FVa, root)
        groups = [op_cases(fgb, args.quick), op_cases(fva, args.quick), algorithm_cases(fgb, args.quick),
                  fva_sort_cases(fva, args.quick),
                  layout_cases(fgb, root, args.quick), fresh_result_cases(fgb, args.quick),
                  fresh_result_cases(fva, args.quick),
                  overhead_cases(root, args.quick), insight_cases(fgb, root, args.quick), io_cases(root, args.quick),
                  message_cases(args.quick)]
        print_header()
        for group in groups:
            for name, contenders, rounds, targets, extra in group:
                if args.only and args.only not in name:
                    continue
                times = run_rounds(contenders, rounds)
                res = summarise(times, extra)
                if "cpp" in times:
                    res["cpp_s"] = statistics.median(times["cpp"])
                    res["overhead_s"] = res["median_s"] - res["cpp_s"]
                if "plain" in times:
                    res["plain_s"] = statistics.median(times["plain"])
                    res["per_op_s"] = (res["median_s"] - res["plain_s"]) / res["ops"]
                    res["ratio_vs_plain"] = res["median_s"] / res["plain_s"]
                results[name] = res
                print_row(name, res, targets)
                if judge(res, targets) not in (None, "ok"):
                    missed.append(name)
    with open(args.out, "w") as f:
        json.dump(results, f, indent=1, sort_keys=False)
        f.write("\n")
    print(f"\nresults written to {os.path.relpath(args.out)}")
    print("every target met" if not missed else f"targets missed: {', '.join(missed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
