"""How far insight's estimate lands from the same programs run on OpenFHE's CKKS evaluator.

    PYTHONPATH=build/dev-NAME .venv/bin/python tools/costs/compare_openfhe.py \
        --openfhe-python build/openfhe-venv/bin/python [--table costs.json]

Records two programs on the simulator (the sign approximation of 2^15 values, which bootstraps, and a sum of
1024 slots by rotations), estimates each with the cost table (the shipped one by default), then replays the
recorded calls one by one on OpenFHE (each operation at its level, on one thread) and times them. Prints
estimate, measurement and their ratio; exits 1 when a ratio falls outside [1/2, 2].
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

LEVELS = 12


# --- recording, on the simulator -------------------------------------------------------------------------

def record_programs():
    import numpy as np

    import qeltasim as q
    from qeltasim import insight

    ctx = q.make_context(q.ParameterPreset.FGb)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_common_keys()
    keys = tempfile.mkdtemp()
    gen.save(keys)
    ev = q.HomEvaluator(ctx, keys)
    rng = np.random.default_rng(1)

    def encrypt(log_slots, values):
        msg = q.Message(log_slots)
        for i, v in enumerate(values):
            msg[i] = float(v)
        ct = q.Ciphertext(ctx)
        q.Encryptor(ctx).encrypt(msg, sk, ct)
        return ct

    ct = encrypt(15, rng.uniform(-1, 1, 1 << 15))
    with insight.record() as sign:
        q.math.approx.sign(ev, ct, q.Ciphertext(ctx))
    total, tmp = encrypt(10, rng.uniform(-1, 1, 1024)), q.Ciphertext(ctx)
    with insight.record() as rotsum:
        for k in range(10):
            ev.left_rotate(total, 1 << k, tmp)
            ev.add(total, tmp, total)
    return [("sign of 2^15 values", sign, [32768]), ("sum of 1024 slots by rotations", rotsum, [65536, 32768])]


def calls(rec):
    out = []
    for e in rec.events:
        out.append({"name": e.name, "form": e.form, "kinds": [o.kind for o in e.operands],
                    "levels": [o.level for o in e.operands if o.kind in ("ciphertext", "iphertext")],
                    "values": [o.value for o in e.operands if o.kind == "integer"]})
    return out


# --- replay, on OpenFHE (run by the OpenFHE environment's Python) ------------------------------------------

def replay(path: str, ring_dimension: int) -> dict:
    import openfhe as o

    with open(path, encoding="utf-8") as f:
        events = json.load(f)
    boots = any(e["name"].startswith("bootstrap") for e in events)
    params = o.CCParamsCKKSRNS()
    budget = [3, 3]
    depth = (o.CryptoContext.GetBootstrapDepth(budget, o.SecretKeyDist.UNIFORM_TERNARY) if boots else 0) + LEVELS
    params.SetMultiplicativeDepth(depth)
    params.SetScalingModSize(59 if boots else 40)
    params.SetFirstModSize(60)
    params.SetRingDim(ring_dimension)
    params.SetBatchSize(ring_dimension // 2)
    params.SetScalingTechnique(o.ScalingTechnique.FLEXIBLEAUTO if boots else o.ScalingTechnique.FIXEDMANUAL)
    params.SetKeySwitchTechnique(o.KeySwitchTechnique.HYBRID)
    params.SetSecretKeyDist(o.SecretKeyDist.UNIFORM_TERNARY)
    params.SetSecurityLevel(o.SecurityLevel.HEStd_NotSet)
    cc = o.GenCryptoContext(params)
    for feature in (o.PKESchemeFeature.PKE, o.PKESchemeFeature.KEYSWITCH, o.PKESchemeFeature.LEVELEDSHE,
                    o.PKESchemeFeature.ADVANCEDSHE):
        cc.Enable(feature)
    slots = ring_dimension // 2
    if boots:
        cc.Enable(o.PKESchemeFeature.FHE)
        cc.EvalBootstrapSetup(budget, [0, 0], slots)
    keys = cc.KeyGen()
    cc.EvalMultKeyGen(keys.secretKey)
    rotations = sorted({(v if e["name"] == "left_rotate" else -v) for e in events
                        if e["name"] in ("left_rotate", "right_rotate") for v in e["values"]})
    if rotations:
        cc.EvalRotateKeyGen(keys.secretKey, rotations)
    if boots:
        cc.EvalBootstrapKeyGen(keys.secretKey, slots)
    values = [0.5 * ((i * 7919) % 1000) / 1000 for i in range(slots)]
    fresh: dict = {}

    def at(level):
        level = max(0, min(LEVELS, level))
        if level not in fresh:
            pt = cc.MakeCKKSPackedPlaintext(values, 1, depth - level)
            fresh[level] = (cc.Encrypt(keys.publicKey, pt), cc.Encrypt(keys.publicKey, pt), pt)
        return fresh[level]

    manual = not boots
    # The fastest of a few runs of the whole program, as the table's figures are; one of a program that
    # bootstraps, which takes minutes.
    runs = [run(cc, events, at, manual) for _ in range(1 if boots else 3)]
    return {"seconds": min(r[0] for r in runs), "skipped": runs[0][1]}


def run(cc, events, at, manual):
    seconds, skipped = 0.0, {}
    for e in events:
        name, kinds = e["name"], e["kinds"]
        level = min(e["levels"]) if e["levels"] else LEVELS
        a, b, pt = at(level)
        second = kinds[1] if len(kinds) > 1 else None
        other = {"ciphertext": b, "iphertext": b, "plaintext": pt, "constant": 0.5, "integer": 3.0}.get(second)
        fn = None
        if name in ("add", "sub") and other is not None:
            fn = (lambda op: lambda: op(a, other))(cc.EvalAdd if name == "add" else cc.EvalSub)
        elif name == "negate":
            fn = lambda: cc.EvalNegate(a)  # noqa: E731
        elif name in ("mult", "integer_mult") and other is not None:
            rescale = manual and name == "mult" and second != "integer"
            fn = (lambda: cc.Rescale(cc.EvalMult(a, other))) if rescale else (lambda: cc.EvalMult(a, other))
        elif name == "square":
            fn = (lambda: cc.Rescale(cc.EvalSquare(a))) if manual else (lambda: cc.EvalSquare(a))
        elif name in ("left_rotate", "right_rotate") and e["values"]:
            index = e["values"][0] if name == "left_rotate" else -e["values"][0]
            fn = lambda: cc.EvalRotate(a, index)  # noqa: E731
        elif name == "bootstrap":
            fn = lambda: cc.EvalBootstrap(a)  # noqa: E731
        if fn is None:
            skipped[name] = skipped.get(name, 0) + 1
            continue
        start = time.perf_counter()
        fn()
        seconds += time.perf_counter() - start
    return seconds, skipped


# --- the comparison --------------------------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--openfhe-python", help="a Python with the openfhe package (make costs makes one)")
    parser.add_argument("--table", help="a cost table JSON file (default: the shipped openfhe_cpu table)")
    parser.add_argument("--replay", nargs=2, metavar=("EVENTS", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.replay:
        print(json.dumps(replay(args.replay[0], int(args.replay[1]))))
        return 0
    if not args.openfhe_python:
        parser.error("--openfhe-python is required")
    from qeltasim import insight

    env = dict(os.environ, OMP_NUM_THREADS="1")
    rows, worst = [], 1.0
    for title, rec, dims in record_programs():
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(calls(rec), f)
        for n in dims:
            table = insight.costs.load(args.table, n) if args.table else insight.costs.openfhe_cpu(n)
            est = rec.estimate(table)
            done = subprocess.run([args.openfhe_python, os.path.abspath(__file__), "--replay", f.name, str(n)],
                                  capture_output=True, text=True, env=env, check=True)
            measured = json.loads(done.stdout.strip().splitlines()[-1])
            ratio = est.seconds / measured["seconds"] if measured["seconds"] else float("inf")
            if not est.unpriced:
                worst = max(worst, ratio, 1 / ratio)
            rows.append((title, n, rec.event_count, est.seconds, measured["seconds"], ratio, est.unpriced,
                         measured["skipped"]))
            print(f"{title:<32} N={n:<6} {rec.event_count:>4} calls  estimate {est.seconds:8.2f} s  "
                  f"OpenFHE {measured['seconds']:8.2f} s  ratio {ratio:5.2f}"
                  + (f"  unpriced: {', '.join(est.unpriced)}" if est.unpriced else "")
                  + (f"  not replayed: {measured['skipped']}" if measured["skipped"] else ""), flush=True)
        os.unlink(f.name)
    print(f"worst factor {worst:.2f} (acceptance: within 2)")
    return 0 if worst <= 2 else 1


if __name__ == "__main__":
    sys.exit(main())
