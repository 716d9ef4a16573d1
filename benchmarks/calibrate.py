"""The error model against a real RNS-CKKS library: the same circuits on OpenFHE and on qeltasim under
insight.ErrorModel.openfhe(), the precision of each circuit's decrypted result on both, and the difference.

  python benchmarks/calibrate.py --openfhe-python build/openfhe-venv/bin/python   (make calibrate does this)

Both sides: N = 2^16, full slots (2^15 complex values), scale 2^40, sigma 3.2, complex inputs in the unit
disk; a secret of weight 2N/3 (OpenFHE's uniform ternary; a CUSTOM context of dimension 2^16 here) and of
weight 192 (OpenFHE's sparse ternary; FGb here). OpenFHE: 12 levels, a 60-bit first prime, 5 key-switching
digits (hybrid), FLEXIBLEAUTO (exact scales), complex data. A slot's bits are
-log2(|noisy - exact| / max(1, |exact|)), computed here from the decrypted values and exact NumPy results;
"worst" is -log2 of the largest such error, "mean" -log2 of their mean. Each figure is the median over the
seeds. The seeds fix the inputs and qeltasim's draws; OpenFHE draws its own keys and errors at each run.
"""
import argparse
import json
import os
import platform
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

LOG_N = 16
SLOTS = 1 << (LOG_N - 1)
SCALE_BITS = 40
SUM = 1024  # slots summed by rotations
SECRETS = {"uniform": "h = 2N/3 (uniform ternary)", "sparse": "h = 192"}
CIRCUITS = ("fresh", "product", "constant", "rotation", "conjugation", "depth-8 chain", "sum of 1024")
ROTATIONS = [3] + [1 << k for k in range(SUM.bit_length() - 1)]


def inputs(seed):
    """The circuits' inputs: x, y in the unit disk; nine unit-modulus factors for the chain."""
    rng = np.random.default_rng(seed)

    def disk():
        return rng.uniform(0, 1, SLOTS) ** 0.5 * np.exp(2j * np.pi * rng.uniform(0, 1, SLOTS))

    return disk(), disk(), [np.exp(2j * np.pi * rng.uniform(0, 1, SLOTS)) for _ in range(9)]


def exact(seed):
    x, y, chain = inputs(seed)
    s = x.copy()
    for k in range(SUM.bit_length() - 1):
        s = s + np.roll(s, -(1 << k))
    return {"fresh": x, "product": x * y, "constant": 0.7 * x + 0.3, "rotation": np.roll(x, -3),
            "conjugation": np.conj(x), "depth-8 chain": np.prod(chain, axis=0), "sum of 1024": s}


def bits(got, want):
    err = np.abs(np.asarray(got) - want) / np.maximum(1.0, np.abs(want))
    return float(-np.log2(err.max())), float(-np.log2(err.mean()))


def circuits(e, seed):
    """The circuits, written once over an engine's operations; their (worst, mean) bits."""
    x, y, chain = inputs(seed)
    cx, cy = e.encrypt(x), e.encrypt(y)
    out = {"fresh": cx, "product": e.mult(cx, cy), "constant": e.add_const(e.mult_const(cx, 0.7), 0.3),
           "rotation": e.rotate(cx, 3), "conjugation": e.conjugate(cx)}
    c = e.encrypt(chain[0])
    for v in chain[1:]:
        c = e.mult(c, e.encrypt(v))
    out["depth-8 chain"] = c
    s = cx
    for k in range(SUM.bit_length() - 1):
        s = e.add(s, e.rotate(s, 1 << k))
    out["sum of 1024"] = s
    want = exact(seed)
    return {name: bits(e.decrypt(ct), want[name]) for name, ct in out.items()}


class OpenFHE:
    def __init__(self, secret):
        import openfhe as o

        p = o.CCParamsCKKSRNS()
        p.SetMultiplicativeDepth(12)
        p.SetScalingModSize(SCALE_BITS)
        p.SetFirstModSize(60)
        p.SetRingDim(1 << LOG_N)
        p.SetBatchSize(SLOTS)
        p.SetScalingTechnique(o.FLEXIBLEAUTO)
        p.SetNumLargeDigits(5)
        p.SetKeySwitchTechnique(o.HYBRID)
        p.SetSecretKeyDist(o.UNIFORM_TERNARY if secret == "uniform" else o.SPARSE_TERNARY)
        p.SetSecurityLevel(o.HEStd_NotSet)
        p.SetCKKSDataType(o.COMPLEX)
        cc = o.GenCryptoContext(p)
        for f in (o.PKESchemeFeature.PKE, o.PKESchemeFeature.KEYSWITCH, o.PKESchemeFeature.LEVELEDSHE):
            cc.Enable(f)
        self.cc = cc
        self.keys = cc.KeyGen()
        cc.EvalMultKeyGen(self.keys.secretKey)
        cc.EvalRotateKeyGen(self.keys.secretKey, ROTATIONS)
        self.conj = 2 * (1 << LOG_N) - 1
        cc.EvalAutomorphismKeyGen(self.keys.secretKey, [self.conj])
        self.conj_keys = cc.GetEvalAutomorphismKeyMap(self.keys.secretKey.GetKeyTag())

    def encrypt(self, v):
        return self.cc.Encrypt(self.keys.publicKey, self.cc.MakeCKKSPackedPlaintext([complex(z) for z in v]))

    def mult(self, a, b):
        return self.cc.EvalMult(a, b)

    def add(self, a, b):
        return self.cc.EvalAdd(a, b)

    def mult_const(self, a, c):
        return self.cc.EvalMult(a, c)

    def add_const(self, a, c):
        return self.cc.EvalAdd(a, c)

    def rotate(self, a, k):
        return self.cc.EvalRotate(a, k)

    def conjugate(self, a):
        return self.cc.EvalAutomorphism(a, self.conj, self.conj_keys)

    def decrypt(self, a):
        pt = self.cc.Decrypt(a, self.keys.secretKey)
        pt.SetLength(SLOTS)
        return np.array(pt.GetCKKSPackedValue())


class Qeltasim:
    def __init__(self, secret, seed, folder):
        import qeltasim as q
        from qeltasim import insight

        self.q = q
        if secret == "uniform":
            # A CUSTOM context of dimension 2^16, weight 2N/3; 25 primes and gadget rank 5, as FGb.
            path = os.path.join(folder, "custom.ctx")
            with open(path, "wb") as f:
                f.write(struct.pack("<IQQQQQQQ", 13, LOG_N, 24, 5, 0, 0, 0, 25))
            self.ctx = q.make_context_from_file(path)
        else:
            self.ctx = q.make_context(q.ParameterPreset.FGb)
        self.sk = q.SecretKey(self.ctx)
        gen = q.KeyGenerator(self.ctx, self.sk)
        gen.gen_enc_key()
        gen.gen_mult_key()
        gen.gen_conj_key()
        for k in ROTATIONS:
            gen.gen_left_rot_key(k)
        keys = os.path.join(folder, secret)
        os.makedirs(keys, exist_ok=True)
        gen.save(keys)
        self.pack = q.KeyPack(self.ctx, keys)
        self.ev = q.HomEvaluator(self.ctx, self.pack)
        self.enc, self.dec = q.Encryptor(self.ctx), q.Decryptor(self.ctx)
        self.model = insight.ErrorModel.openfhe(seed=seed, scale_bits=SCALE_BITS)
        self.noisy = insight.noisy(self.model)

    def encrypt(self, v):
        ct = self.q.Ciphertext(self.ctx)
        self.enc.encrypt(self.q.Message(v), self.pack, ct)
        return ct

    def _op(self, f, *args):
        r = self.q.Ciphertext(self.ctx)
        f(*args, r)
        return r

    def mult(self, a, b):
        return self._op(self.ev.mult, a, b)

    def add(self, a, b):
        return self._op(self.ev.add, a, b)

    def mult_const(self, a, c):
        return self._op(self.ev.mult, a, c)

    def add_const(self, a, c):
        return self._op(self.ev.add, a, c)

    def rotate(self, a, k):
        return self._op(self.ev.left_rotate, a, k)

    def conjugate(self, a):
        return self._op(self.ev.conjugate, a)

    def decrypt(self, a):
        msg = self.q.Message()
        self.dec.decrypt(a, self.sk, msg)
        return msg.to_numpy()


def run_engine(engine, secret, seeds):
    """One engine's figures for each seed: {seed: {circuit: (worst, mean)}}."""
    out = {}
    with tempfile.TemporaryDirectory() as folder:
        for seed in seeds:
            if engine == "openfhe":
                out[seed] = circuits(OpenFHE(secret), seed)
            else:
                side = Qeltasim(secret, seed, folder)
                with side.noisy:
                    out[seed] = circuits(side, seed)
    return out


def versions(python):
    code = ("import importlib.metadata as m, platform; "
            "print(platform.python_version(), m.version('openfhe'), m.version('numpy'))")
    return subprocess.run([python, "-c", code], check=True, capture_output=True, text=True).stdout.split()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--openfhe-python", default="build/openfhe-venv/bin/python",
                        help="a Python with the openfhe package (default: %(default)s)")
    # The worst slot of a rotation is the truncation's in the slot whose root lies nearest 1, as large as
    # |1 + s_0| for that secret: it moves by about a bit from seed to seed, so the median needs a few seeds.
    parser.add_argument("--seeds", type=int, nargs="+", default=list(range(1, 12)))
    parser.add_argument("--secrets", nargs="+", choices=SECRETS, default=list(SECRETS))
    parser.add_argument("--engine", choices=("openfhe", "qeltasim"), help=argparse.SUPPRESS)
    parser.add_argument("--secret", choices=SECRETS, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.engine:  # one side, in the Python that has it; JSON on stdout
        print(json.dumps(run_engine(args.engine, args.secret, args.seeds)))
        return 0

    import qeltasim

    py, ofhe, npv = versions(args.openfhe_python)
    print(f"OpenFHE {ofhe} (PyPI openfhe, Python {py}, NumPy {npv}) against qeltasim {qeltasim.__version__} "
          f"(Python {platform.python_version()}, NumPy {np.__version__}) under ErrorModel.openfhe(seed)")
    print(f"N = 2^{LOG_N}, {SLOTS} slots, scale 2^{SCALE_BITS}, seeds {' '.join(map(str, args.seeds))}; "
          "bits: median over the seeds of -log2 of the worst and of the mean |error| / max(1, |exact|)")
    here = os.path.abspath(__file__)
    worst = 0.0
    for secret in args.secrets:
        start = time.perf_counter()
        figures = {"openfhe": {}, "qeltasim": {}}
        # OpenFHE keeps every context and key it made until its process ends: one process per seed. Its
        # OpenMP threads: a few, not the whole machine (OMP_NUM_THREADS from outside wins).
        env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "4"))
        runs = [("openfhe", args.openfhe_python, [seed]) for seed in args.seeds]
        for engine, python, seeds in runs + [("qeltasim", sys.executable, args.seeds)]:
            cmd = [python, here, "--engine", engine, "--secret", secret, "--seeds", *map(str, seeds)]
            done = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
            figures[engine].update(json.loads(done.stdout))
        print(f"\n{SECRETS[secret]} ({time.perf_counter() - start:.0f} s)")
        print("| circuit | OpenFHE worst | qeltasim worst | diff | OpenFHE mean | qeltasim mean | diff |")
        print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
        for name in CIRCUITS:
            med = {e: np.median([f[name] for f in figures[e].values()], axis=0) for e in figures}
            (ow, om), (qw, qm) = med["openfhe"], med["qeltasim"]
            worst = max(worst, abs(qw - ow), abs(qm - om))
            print(f"| {name} | {ow:.2f} | {qw:.2f} | {qw - ow:+.2f} | {om:.2f} | {qm:.2f} | {qm - om:+.2f} |")
    print(f"\nlargest difference: {worst:.2f} bits")
    return 0 if worst <= 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
