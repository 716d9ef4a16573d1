"""Seconds per operation, operand kind and level of OpenFHE's CKKS evaluator, one thread, into a cost table.

    OMP_NUM_THREADS=1 python tools/costs/measure_openfhe.py --out costs.json [--dims 65536 32768]

Runs in an environment with the `openfhe` package (make costs makes one). A level L here is what a qeltasim
ciphertext at level L holds: L + 1 primes of `scale_bits` bits. Every operation is timed as the evaluator
makes it, with its rescale where the simulated one rescales; key switching is timed on its own (a
relinearization) and taken out of the operations that make one, so that an estimate can count it apart.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import sys
import time

LEVELS = 12          # the highest level measured (a fresh FGb ciphertext's)
SCALE_BITS = 40
FIRST_BITS = 60
BOOT_SCALE_BITS = 59


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {platform.system()} {platform.release()}, Python {platform.python_version()}"


def timed(fn, repeats: int) -> float:
    """The fastest of `repeats` runs: on a shared machine the others measure its neighbours too."""
    fn()  # warm: the first call of an operation builds its precomputations
    runs = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - start)
    return min(runs)


def context(o, ring_dimension: int, depth: int, bootstrap: bool):
    params = o.CCParamsCKKSRNS()
    params.SetMultiplicativeDepth(depth)
    # Bootstrapping's own steps need wider primes than a program's; the word size, and so the time, is the same.
    params.SetScalingModSize(BOOT_SCALE_BITS if bootstrap else SCALE_BITS)
    params.SetFirstModSize(FIRST_BITS)
    params.SetRingDim(ring_dimension)
    params.SetBatchSize(ring_dimension // 2)
    params.SetScalingTechnique(o.ScalingTechnique.FLEXIBLEAUTO if bootstrap else o.ScalingTechnique.FIXEDMANUAL)
    params.SetKeySwitchTechnique(o.KeySwitchTechnique.HYBRID)
    params.SetSecretKeyDist(o.SecretKeyDist.UNIFORM_TERNARY)
    params.SetSecurityLevel(o.SecurityLevel.HEStd_NotSet)
    cc = o.GenCryptoContext(params)
    for feature in (o.PKESchemeFeature.PKE, o.PKESchemeFeature.KEYSWITCH, o.PKESchemeFeature.LEVELEDSHE,
                    o.PKESchemeFeature.ADVANCEDSHE):
        cc.Enable(feature)
    if bootstrap:
        cc.Enable(o.PKESchemeFeature.FHE)
    return cc


def operations(o, ring_dimension: int, repeats: int) -> dict:
    cc = context(o, ring_dimension, LEVELS, False)
    keys = cc.KeyGen()
    cc.EvalMultKeyGen(keys.secretKey)
    cc.EvalRotateKeyGen(keys.secretKey, [1])
    slots = ring_dimension // 2
    values = [0.5 * ((i * 7919) % 1000) / 1000 for i in range(slots)]
    seconds: dict[str, list[float]] = {}

    def put(key: str, level: int, value: float) -> None:
        seconds.setdefault(key, [0.0] * (LEVELS + 1))[level] = value

    for level in range(LEVELS + 1):
        depth_used = LEVELS - level  # OpenFHE counts the primes dropped, qeltasim the products left
        pt = cc.MakeCKKSPackedPlaintext(values, 1, depth_used)
        a = cc.Encrypt(keys.publicKey, pt)
        b = cc.Encrypt(keys.publicKey, pt)
        tensor = cc.EvalMultNoRelin(a, b)
        ks = timed(lambda: cc.Relinearize(tensor), repeats)
        put("key_switch", level, ks)
        put("add:ciphertext", level, timed(lambda: cc.EvalAdd(a, b), repeats))
        put("add:plaintext", level, timed(lambda: cc.EvalAdd(a, pt), repeats))
        put("add:constant", level, timed(lambda: cc.EvalAdd(a, 0.25), repeats))
        put("sub:ciphertext", level, timed(lambda: cc.EvalSub(a, b), repeats))
        put("sub:plaintext", level, timed(lambda: cc.EvalSub(a, pt), repeats))
        put("sub:constant", level, timed(lambda: cc.EvalSub(a, 0.25), repeats))
        put("negate", level, timed(lambda: cc.EvalNegate(a), repeats))
        # A scalar product by an integer is the same limb-by-limb product as by a scaled constant.
        put("mult:integer", level, timed(lambda: cc.EvalMult(a, 3.0), repeats))
        if level == 0:
            continue  # a product that rescales needs a prime to drop
        put("rescale", level, timed(lambda: cc.Rescale(cc.EvalMult(a, 0.5)), repeats)
            - seconds["mult:integer"][level])
        put("mult:ciphertext", level, timed(lambda: cc.Rescale(cc.EvalMultNoRelin(a, b)), repeats))
        put("mult:plaintext", level, timed(lambda: cc.Rescale(cc.EvalMult(a, pt)), repeats))
        put("mult:constant", level, timed(lambda: cc.Rescale(cc.EvalMult(a, 0.5)), repeats))
        put("square", level, timed(lambda: cc.Rescale(cc.EvalMultNoRelin(a, a)), repeats))
        put("mult_without_rescale:ciphertext", level, timed(lambda: cc.EvalMultNoRelin(a, b), repeats))
        put("mult_without_rescale:constant", level, timed(lambda: cc.EvalMult(a, 0.5), repeats))
        # A rotation is a key switch and a permutation of the coefficients: what remains past its key switch.
        put("left_rotate", level, max(0.0, timed(lambda: cc.EvalRotate(a, 1), repeats) - ks))
        print(f"  N={ring_dimension} level {level}: mult {seconds['mult:ciphertext'][level] + ks:.4f} s, "
              f"key switch {ks:.4f} s", file=sys.stderr, flush=True)
    # Level 0 holds no product that rescales; those entries start at level 1.
    return {key: (vals if vals[0] or key in ("key_switch", "negate") or key.startswith(("add", "sub", "mult:integer"))
                  else [None] + vals[1:]) for key, vals in seconds.items()}


def bootstrap(o, ring_dimension: int, repeats: int, budget: list[int]) -> float:
    depth = o.CryptoContext.GetBootstrapDepth(budget, o.SecretKeyDist.UNIFORM_TERNARY) + LEVELS
    cc = context(o, ring_dimension, depth, True)
    slots = ring_dimension // 2
    cc.EvalBootstrapSetup(budget, [0, 0], slots)
    keys = cc.KeyGen()
    cc.EvalMultKeyGen(keys.secretKey)
    cc.EvalBootstrapKeyGen(keys.secretKey, slots)
    values = [0.5 * ((i * 7919) % 1000) / 1000 for i in range(slots)]
    ct = cc.Encrypt(keys.publicKey, cc.MakeCKKSPackedPlaintext(values, 1, depth - 1))
    return timed(lambda: cc.EvalBootstrap(ct), repeats)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="the JSON cost table to write")
    parser.add_argument("--dims", type=int, nargs="+", default=[65536, 32768], help="ring dimensions")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per operation (the median counts)")
    parser.add_argument("--boot-repeats", type=int, default=2, help="timed runs of bootstrapping")
    parser.add_argument("--bootstrap-dims", type=int, nargs="*", default=[32768],
                        help="ring dimensions to time bootstrapping at (default 32768: at 65536 with a level budget "
                             "of 3 3 its keys and precomputations outgrow 14 GB, and running short of memory aborts "
                             "the process; 4 4 fits in 18 GB)")
    parser.add_argument("--level-budget", type=int, nargs=2, default=[3, 3],
                        help="bootstrapping's level budget (encoding, decoding); more levels, fewer keys")
    parser.add_argument("--bootstrap-only", action="store_true",
                        help="time bootstrapping only, into the tables --out already holds")
    args = parser.parse_args()
    if os.environ.get("OMP_NUM_THREADS") != "1":
        print("set OMP_NUM_THREADS=1: the table is of one thread", file=sys.stderr)
        return 2
    import openfhe as o

    version = ".".join(o.__version__.split(".")[:3]) if hasattr(o, "__version__") else "unknown"
    if args.bootstrap_only:
        with open(args.out, encoding="utf-8") as f:
            tables = json.load(f)["tables"]
        for table in tables:
            n = table["ring_dimension"]
            if n in args.dims and n in args.bootstrap_dims:
                print(f"bootstrapping at N={n}", file=sys.stderr, flush=True)
                table["bootstrap"] = {"real": bootstrap(o, n, args.boot_repeats, args.level_budget)}
                table["bootstrap_level_budget"] = args.level_budget
                write(args.out, version, tables)
        return 0
    tables = []
    for n in args.dims:
        print(f"measuring N={n}", file=sys.stderr, flush=True)
        table = {"ring_dimension": n, "seconds": operations(o, n, args.repeats)}
        table["bootstrap"] = {}
        if n in args.bootstrap_dims:
            try:
                table["bootstrap"] = {"real": bootstrap(o, n, args.boot_repeats, args.level_budget)}
                table["bootstrap_level_budget"] = args.level_budget
            except (MemoryError, RuntimeError) as e:  # too large for this machine: left unpriced
                print(f"  N={n}: bootstrapping not measured: {e}", file=sys.stderr)
        tables.append(table)
        write(args.out, version, tables)  # each table as soon as it is measured
    return 0


def write(path: str, version: str, tables: list) -> None:
    out = {
        "format": "qeltasim-costs",
        "version": 1,
        "implementation": f"OpenFHE {version} CKKS (FIXEDMANUAL rescaling, HYBRID key switching, "
                          f"{SCALE_BITS}-bit primes), one thread",
        "machine": machine(),
        "date": datetime.date.today().isoformat(),
        "levels": LEVELS,
        "tables": tables,
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    sys.exit(main())
