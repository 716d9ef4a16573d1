"""Ctrl-C stops a long call: every loop whose length comes from an argument asks for pending signals between
its steps, so a signal sent from a timer raises its handler's exception inside the call. The inputs stay
as they were. The calls run in a child process, whose time limit catches a loop that never asks."""
import subprocess
import sys

CHILD = """
import signal, qeltasim as q
A = q.math.approx
BIG = 2**64 - 1

def stop(*_):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, stop)
ctx = q.make_context(q.ParameterPreset.FGb)
q.make_bootstrappable(ctx)
sk = q.SecretKey(ctx)
gen = q.KeyGenerator(ctx, sk)
gen.gen_common_keys()
ev = q.HomEvaluator(ctx, gen.keypack)
ct = q.Ciphertext(ctx)
q.Encryptor(ctx).encrypt(q.Message(3, 0.5), sk, ct)
msg = q.Message(4, 1 + 1j)

def state():
    out = q.Message()
    q.Decryptor(ctx).decrypt(ct, sk, out)
    return list(out), ct.level, list(msg)

before = state()
calls = {
    "left_rotate_reduce": lambda res: ev.left_rotate_reduce(msg, 1, BIG, q.Message()),
    "right_rotate_reduce": lambda res: ev.right_rotate_reduce(msg, 3, BIG, q.Message()),
    "sign numiter_g": lambda res: A.sign(ev, ct, res, BIG, 3),
    "sign numiter_f": lambda res: A.sign(ev, ct, res, 1, BIG),
    "compare": lambda res: A.compare(ev, ct, ct, res, BIG),
    "inverse": lambda res: A.inverse(ev, ct, res, 1.0, BIG),
    "inverse_wide": lambda res: A.inverse_wide(ev, ct, res, 1.0, 3, 2.0, 2**31 - 1),
    "sqrt": lambda res: A.sqrt(ev, ct, res, BIG),
    "sqrt_inverse": lambda res: A.sqrt_inverse(ev, ct, res, 1.0, BIG),
}
for name, call in calls.items():
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        call(q.Ciphertext(ctx))
    except KeyboardInterrupt:
        assert state() == before, name
        print(name)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
# The check is installed once; later calls are unaffected.
res = q.Ciphertext(ctx)
A.sign(ev, ct, res)
print(res.level)
"""


def test_long_calls_stop_on_a_signal_with_their_inputs_intact():
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split("\n") == ["left_rotate_reduce", "right_rotate_reduce", "sign numiter_g",
                                       "sign numiter_f", "compare", "inverse", "inverse_wide", "sqrt",
                                       "sqrt_inverse", "6", ""]
