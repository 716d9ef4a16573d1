"""Loading 2^16 slots into a Message and reading them out: NumPy interop against a Python loop.

    PYTHONPATH=build/<dir> .venv/bin/python benchmarks/bench_numpy_interop.py

Each figure is the best of several runs. The target is a speed-up of at least 50x for arrays in both
directions; lists of Python numbers are shown for comparison (their objects have to be read one by one).
"""
import sys
import timeit

import numpy as np

import qeltasim as q

N = 1 << 16
TARGET = 50.0


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    rng = np.random.default_rng(1)
    values = rng.normal(size=N) + 1j * rng.normal(size=N)
    as_list = values.tolist()
    reals = values.real.copy()
    msg = q.Message(values)

    def loop_in():
        m = q.Message(16)
        for i, v in enumerate(as_list):
            m[i] = v

    def loop_out():
        [msg[i] for i in range(N)]

    loop_in_t, loop_out_t = best(loop_in, 1), best(loop_out, 1)
    rows = [
        ("in: complex128 array", best(lambda: q.Message(values), 50), loop_in_t, True),
        ("in: float64 array", best(lambda: q.Message(reals), 50), loop_in_t, True),
        ("in: list of complex", best(lambda: q.Message(as_list), 10), loop_in_t, False),
        ("out: to_numpy()", best(msg.to_numpy, 50), loop_out_t, True),
        ("out: np.asarray(msg)", best(lambda: np.asarray(msg), 50), loop_out_t, True),
    ]
    print(f"{N} slots; Python loop: __setitem__ {loop_in_t * 1e3:.2f} ms, __getitem__ {loop_out_t * 1e3:.2f} ms")
    print(f"{'way':24s} {'time':>10s} {'speed-up':>9s}")
    missed = []
    for name, t, baseline, targeted in rows:
        speedup = baseline / t
        print(f"{name:24s} {t * 1e6:7.1f} us {speedup:8.0f}x")
        if targeted and speedup < TARGET:
            missed.append(name)
    if missed:
        print(f"below {TARGET:.0f}x: {', '.join(missed)}")
        return 1
    print(f"OK: arrays at least {TARGET:.0f}x faster both ways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
