"""explain(): every entry of its table is a message the library really raises, and says what to do about it.

Each case produces its error through the Python API, checks the exact text, and checks that the
explanation names the fix (and quotes what the message carries). A last check keeps the table honest:
every entry is met by at least one case.
"""
from __future__ import annotations

import os
import shutil
import struct
from pathlib import Path
from typing import Callable, Optional

import numpy as np
import pytest

import qeltasim as q
from qeltasim.insight.explain import ENTRIES, explain

P = q.ParameterPreset
A = q.math.approx


# ---- material -------------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def sd3_keys(tmp_path_factory) -> str:
    """A key directory with the common keys of an SD3 context (the cheapest preset)."""
    ctx = q.make_context(P.SD3)
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    gen.gen_common_keys()
    path = tmp_path_factory.mktemp("sd3_keys")
    gen.save(str(path))
    return str(path)


class Kit:
    """What the producers need: bare evaluators (conftest's bare_eval), ciphertexts at a level, scratch paths
    and a damageable copy of a key directory."""

    def __init__(self, tmp: Path, sd3_keys: str, bare_eval) -> None:
        self.tmp = tmp
        self._keys = sd3_keys
        self._bare = bare_eval

    def ct(self, ev, ctx, level: Optional[int] = None, log_slots: int = 3) -> "q.Ciphertext":
        """A ciphertext of `ctx` with no values to speak of, lowered to `level` when given."""
        ct = q.Ciphertext(ctx, log_slots)
        if level is not None:
            ev.level_down(ct, level, ct)
        return ct

    def keys(self) -> str:
        """A private copy of the SD3 key directory, free to damage."""
        path = self.tmp / "keys"
        shutil.copytree(self._keys, path)
        return str(path)

    def file(self, name: str) -> str:
        return str(self.tmp / name)


@pytest.fixture
def kit(tmp_path, sd3_keys, bare_eval) -> Kit:
    return Kit(tmp_path, sd3_keys, bare_eval)


def bare(kit: Kit, preset, ready: bool = False):
    """(eval, ctx) over a new context of `preset` with an empty key pack."""
    return kit._bare(preset, ready)


def at(kit: Kit, preset, level: Optional[int] = None, ready: bool = False, log_slots: int = 3):
    """(eval, ctx, ct): a ciphertext of `log_slots` at `level` (default: as born, chainLength - 1)."""
    ev, ctx = bare(kit, preset, ready)
    return ev, ctx, kit.ct(ev, ctx, level, log_slots)


# ---- producers that need a few steps ------------------------------------------------------------------------


def iphertexts_at_levels(kit: Kit, op: str) -> None:
    ev, ctx = bare(kit, P.SD3)
    hi, lo = kit.ct(ev, ctx, 3), kit.ct(ev, ctx, 2)
    a, b = q.Iphertext(ctx), q.Iphertext(ctx)
    ev.tensor(hi, hi, a)
    ev.tensor(lo, lo, b)
    getattr(ev, op)(a, b, a)


def bootstrap_keys_made_too_early(kit: Kit) -> None:
    ctx = q.make_context(P.FGb)
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    gen.gen_common_keys()  # before make_bootstrappable: the bundle lacks bootstrapping's keys
    q.make_bootstrappable(ctx)
    ev = q.HomEvaluator(ctx, gen.keypack)
    ct = kit.ct(ev, ctx, 12)
    ev.bootstrap(ct, ct)


def relinearize_without_key(kit: Kit) -> None:
    ev, ctx, ct = at(kit, P.SD3)
    it = q.Iphertext(ctx)
    ev.tensor(ct, ct, it)
    ev.relinearize(it, ct)


def decrypt_unrescaled(kit: Kit) -> None:
    ev, ctx, ct = at(kit, P.SD3)
    ev.mult_without_rescale(ct, ct, ct)
    q.Decryptor(ctx).decrypt(ct, q.SecretKey(ctx), q.Message())


def sd3_file(kit: Kit, preset=P.SD3) -> str:
    path = kit.file("ct.bin")
    q.Ciphertext(q.make_context(preset), 2).save(path)
    return path


def load_patched_block(kit: Kit, offset: int) -> None:
    """An SD3 ciphertext file whose parameter block differs from the context at `offset`."""
    path = sd3_file(kit)
    data = bytearray(Path(path).read_bytes())
    (value,) = struct.unpack_from("<Q", data, offset)
    struct.pack_into("<Q", data, offset, value + 1)
    Path(path).write_bytes(bytes(data))
    q.Ciphertext(q.make_context(P.SD3)).load(path)


def context_file(kit: Kit, preset: int, log_dim: int, gadget: int, chain: int) -> None:
    """A context file holding the given parameters (the block: preset, then seven 64-bit values)."""
    path = kit.file("ctx.bin")
    Path(path).write_bytes(struct.pack("<I7Q", preset, log_dim, chain - 1, gadget, 0, 0, 0, chain))
    q.make_context_from_file(path)


def swapped_key_file(kit: Kit, source: str, target: str, load: Callable[["q.KeyPack"], None]) -> None:
    """Loads a copy of the SD3 key directory whose PK/<target> is a copy of PK/<source> (or of a path)."""
    keys = kit.keys()
    shutil.copyfile(os.path.join(keys, "PK", source), os.path.join(keys, "PK", target))
    load(q.KeyPack(q.make_context(P.SD3), keys))


def save_keys_over_directory(kit: Kit, name: str, generate: Callable[["q.KeyGenerator"], None]) -> None:
    ctx = q.make_context(P.SD3)
    gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
    generate(gen)
    os.makedirs(kit.file(f"keys/PK/{name}"))
    gen.save(kit.file("keys"))


def save_under_a_file(kit: Kit) -> None:
    Path(kit.file("plain")).write_text("")
    ctx = q.make_context(P.SD3)
    q.KeyGenerator(ctx, q.SecretKey(ctx)).save(kit.file("plain/keys"))


def link_loop(kit: Kit) -> None:
    os.symlink(kit.file("b"), kit.file("a"))
    os.symlink(kit.file("a"), kit.file("b"))
    q.KeyPack(q.make_context(P.SD3), kit.file("a"))


def truncated_context(kit: Kit) -> None:
    Path(kit.file("ctx.bin")).write_bytes(b"\x0c\x00\x00\x00" + b"\x00" * 6)
    q.make_context_from_file(kit.file("ctx.bin"))


def on_device_mismatch(kit: Kit) -> None:
    ev, ctx, a = at(kit, P.SD3)
    b = q.Ciphertext(a)
    a.to_device()
    ev.add(a, b, a)


def with_counter(kit: Kit, op: str) -> None:
    ev, ctx, a = at(kit, P.SD3)
    b = q.Ciphertext(a)
    b.rescale_counter = 1
    getattr(ev, op)(a, b, a)


def set_log_slots(kit: Kit, cls) -> None:
    obj = cls(q.make_context(P.SD3))
    obj.log_slots = 64


# ---- the cases ------------------------------------------------------------------------------------------------

READY = "make_bootstrappable"
ENC = "encryption level"
LOWER = "level_down"


def case(id: str, produce: Callable[[Kit], None], message: str, *fragments: str):
    """`produce` raises `message` exactly; its explanation contains every fragment."""
    return pytest.param(produce, message, fragments, id=id)


def ready_case(name: str, call: Callable, tag: str):
    return case(f"not-ready-{name}", lambda k: call(*at(k, P.FGb)), f"[{tag}] Parameter should be bootstrappable.",
                READY, name)


def enc_case(name: str, call: Callable, message: str, preset=P.FTb):
    return case(f"enc-level-{name}", lambda k: call(*at(k, preset, ready=True)), message, ENC, name)


def input_case(name: str, call: Callable, level: int, message: str, bound: str = "4"):
    return case(f"input-level-{name}", lambda k: call(*at(k, P.FGb, level, ready=True)), message, bound, name)


def _res(ctx):
    return q.Ciphertext(ctx)


CASES = [
    # levels: evaluator
    case("mult-const-zero", lambda k: (lambda e, c, x: e.mult(x, 2.5, x))(*at(k, P.SD3, 0)),
         "[mult] The level of ciphertext is zero", "integer_mult", "bootstrap it earlier"),
    case("mult-ct-zero", lambda k: (lambda e, c, x: e.mult(x, q.Ciphertext(c), x))(*at(k, P.SD3, 0)),
         "[mult] level of Ciphertext is zero.", "level 3"),
    case("square-zero", lambda k: (lambda e, c, x: e.square(x, x))(*at(k, P.SD3, 0)),
         "[square] level of ciphertext is zero.", "level 0"),
    case("mult-without-rescale-zero", lambda k: (lambda e, c, x: e.mult_without_rescale(x, 2.5, x))(*at(k, P.SD3, 0)),
         "[multWithoutRescale] The level of ciphertext is zero", "rescale"),
    case("mult-without-rescale-levels",
         lambda k: (lambda e, c, x: e.mult_without_rescale(x, k.ct(e, c, 2), x))(*at(k, P.SD3, 3)),
         "[multWithoutRescale] different level", LOWER),
    case("rescale-zero", lambda k: (lambda e, c, x: e.rescale(x))(*at(k, P.SD3, 0)),
         "Cannot rescale a ciphertext with level 0", "rescale"),
    case("level-down-up", lambda k: (lambda e, c, x: e.level_down(x, 3, x))(*at(k, P.SD3, 1)),
         "[level down] target level is greater than level of Ciphertext.", "only bootstrapping raises"),
    case("level-down-one-zero", lambda k: (lambda e, c, x: e.level_down_one(x, x))(*at(k, P.SD3, 0)),
         "[level down] Level of Ciphertext is zero.", "level 0"),
    case("tensor-levels", lambda k: (lambda e, c, x: e.tensor(x, k.ct(e, c, 2), q.Iphertext(c)))(*at(k, P.SD3, 3)),
         "[Tensor] different level", LOWER),
    case("tensor-zero", lambda k: (lambda e, c, x: e.tensor(x, x, q.Iphertext(c)))(*at(k, P.SD3, 0)),
         "[Tensor] The level of ciphertext is zero", "level 0"),
    case("iphertext-add-levels", lambda k: iphertexts_at_levels(k, "add"),
         "[add] Two Iphertexts must have the same level.", LOWER),
    case("iphertext-sub-levels", lambda k: iphertexts_at_levels(k, "sub"),
         "[sub] Two Iphertexts must have the same level.", LOWER),
    # levels: bootstrapping
    case("bootstrap-level", lambda k: (lambda e, c, x: e.bootstrap(x, x))(*at(k, P.FGb, 2, ready=True)),
         "[bootstrap] Level of ciphertext should be >= 3.", ">= 3", "earlier"),
    case("bootstrap-extended-level",
         lambda k: (lambda e, c, x: e.bootstrap_extended(x, x))(*at(k, P.FGb, 3, ready=True)),
         "[bootstrapExtended] Level of ciphertext should be >= 4.", ">= 4", "eval.bootstrap()"),
    # levels: approximations' inputs
    input_case("inverse (greater_than_one=True)", lambda e, c, x: A.inverse(e, x, _res(c)), 3,
               "[approxInverseForGreaterThanOne] The input ciphertext level >= 4 is needed."),
    input_case("inverse_wide", lambda e, c, x: A.inverse_wide(e, x, _res(c), 0.01, 5, 2.0, 3), 3,
               "[approxInverseWide] The input ciphertext level >= 4 is needed."),
    input_case("sqrt_inverse (greater_than_one=True)", lambda e, c, x: A.sqrt_inverse(e, x, _res(c)), 3,
               "[approxSqrtInverseForGreaterThanOne] The input ciphertext level >= 4 is needed."),
    input_case("greater_than_one=True", lambda e, c, x: A.log_e(e, x, _res(c)), 3,
               "[approxLogForGreaterThanOne] The input ciphertext level >= 4 is needed."),
    input_case("greater_than_one=False", lambda e, c, x: A.log_2(e, x, _res(c), greater_than_one=False), 2,
               "[approxLogForLessThanOne] The input ciphertext level >= 3 is needed.", bound="3"),
    input_case("discrete_equal_zero", lambda e, c, x: A.discrete_equal_zero(e, x, _res(c)), 3,
               "[approxDiscreteEqualZero] The input ciphertext level >= 4is needed."),
    input_case("sigmoid_wide", lambda e, c, x: A.sigmoid_wide(e, x, _res(c)), 3,
               "[approxSigmoidWide] The input ciphertext level >= 4is needed."),
    input_case("discrete_equal", lambda e, c, x: A.discrete_equal(e, x, q.Ciphertext(c, 3), _res(c)), 3,
               "[approxDiscreteEqual] min(op1.level, op2.level) >= 4is needed."),
    input_case("sigmoid", lambda e, c, x: A.sigmoid(e, x, _res(c)), 3,
               "[approxSigmoid] The input ciphertext level >= 4 is needed for bootstrappable parameter."),
    case("input-level-sigmoid_wide-last-step",
         lambda k: (lambda e, c, x: A.sigmoid_wide(e, x, _res(c), domain_extension_order=0))(
             *at(k, P.FGb, 4, ready=True)),
         "[miniMaxSigmoid] The input ciphertext level >= 4 is needed for bootstrappable parameter",
         "domain_extension_order=0", "one level higher"),
    case("not-ready-input-sigmoid", lambda k: (lambda e, c, x: A.sigmoid(e, x, _res(c)))(*at(k, P.SD3)),
         "[approxSigmoid] The input ciphertext level >= 6 is needed for not bootstrappable parameter.",
         ">= 6", READY),
    case("not-ready-input-relu", lambda k: (lambda e, c, x: A.relu(e, x, _res(c)))(*at(k, P.SD3, 3)),
         "[approxReLU] The input ciphertext level >= 4 is needed for not bootstrappable parameter.",
         ">= 4", "relu"),
    # levels: approximations' encryption level
    enc_case("sign", lambda e, c, x: A.sign(e, x, _res(c)), "[approxSign] The encryption level >= 6 is nedded."),
    enc_case("compare", lambda e, c, x: A.compare(e, x, x, _res(c)),
             "[approxCompare] The encryption level >= 6 is nedded."),
    enc_case("min_max", lambda e, c, x: A.min_max(e, x, x, _res(c), _res(c)),
             "[approxMinMax] The encryption level >= 6 is nedded."),
    enc_case("discrete_equal_zero", lambda e, c, x: A.discrete_equal_zero(e, x, _res(c)),
             "[approxDiscreteEqualZero] The encryption level >= 7 is nedded."),
    enc_case("discrete_equal", lambda e, c, x: A.discrete_equal(e, x, x, _res(c)),
             "[approxDiscreteEqual] The encryption level >= 9 is needed.", preset=P.FTa),
    enc_case("inverse (greater_than_one=True)", lambda e, c, x: A.inverse(e, x, _res(c)),
             "[approxInverseForGreaterThanOne] The encryption level >= 5 is needed."),
    enc_case("inverse (greater_than_one=False)", lambda e, c, x: A.inverse(e, x, _res(c), greater_than_one=False),
             "[approxInverseForLessThanOne] The encryption level >= 5 is needed."),
    enc_case("sqrt_inverse (greater_than_one=True)", lambda e, c, x: A.sqrt_inverse(e, x, _res(c)),
             "[approxSqrtInverseForGreaterThanOne] The encryption level >= 5 is needed."),
    enc_case("sqrt_inverse (greater_than_one=False)",
             lambda e, c, x: A.sqrt_inverse(e, x, _res(c), greater_than_one=False),
             "[approxSqrtInverseForLessThanOne] The encryption level >= 5 is needed."),
    enc_case("sigmoid_wide", lambda e, c, x: A.sigmoid_wide(e, x, _res(c)),
             "[approxSigmoidWide] The encryption level >= 9 is needed."),
    enc_case("sigmoid", lambda e, c, x: A.sigmoid(e, x, _res(c)),
             "[approxSigmoid] The encryption level >= 9 is needed for bootstrappable parameter."),
    enc_case("sqrt", lambda e, c, x: A.sqrt(e, x, _res(c)),
             "[approxSqrt] The encryption level >= 5 is needed for bootstrappbale parameter."),
    enc_case("relu", lambda e, c, x: A.relu(e, x, _res(c)),
             "[approxReLU] The encryption level >= 7 is needed for bootstrappbale parameter."),
    # bootstrapping not available
    case("bootstrap-not-ready", lambda k: (lambda e, c, x: e.bootstrap(x, x))(*at(k, P.FGb)),
         "Bootstrapping constants do not exist.", "q.make_bootstrappable(ctx)", "before generating keys"),
    ready_case("sign", lambda e, c, x: A.sign(e, x, _res(c)), "approxSign"),
    ready_case("compare", lambda e, c, x: A.compare(e, x, x, _res(c)), "approxCompare"),
    ready_case("min_max", lambda e, c, x: A.min_max(e, x, x, _res(c), _res(c)), "approxMinMax"),
    ready_case("discrete_equal_zero", lambda e, c, x: A.discrete_equal_zero(e, x, _res(c)),
               "approxDiscreteEqualZero"),
    ready_case("discrete_equal", lambda e, c, x: A.discrete_equal(e, x, x, _res(c)), "approxDiscreteEqual"),
    ready_case("inverse (greater_than_one=True)", lambda e, c, x: A.inverse(e, x, _res(c)),
               "approxInverseForGreaterThanOne"),
    ready_case("inverse (greater_than_one=False)", lambda e, c, x: A.inverse(e, x, _res(c), greater_than_one=False),
               "approxInverseForLessThanOne"),
    ready_case("inverse_wide", lambda e, c, x: A.inverse_wide(e, x, _res(c), 0.01, 5, 2.0, 3), "approxInverseWide"),
    ready_case("sqrt", lambda e, c, x: A.sqrt(e, x, _res(c)), "approxSqrt"),
    ready_case("sqrt_inverse (greater_than_one=True)", lambda e, c, x: A.sqrt_inverse(e, x, _res(c)),
               "approxSqrtInverseForGreaterThanOne"),
    ready_case("sqrt_inverse (greater_than_one=False)",
               lambda e, c, x: A.sqrt_inverse(e, x, _res(c), greater_than_one=False),
               "approxSqrtInverseForLessThanOne"),
    ready_case("sigmoid_wide", lambda e, c, x: A.sigmoid_wide(e, x, _res(c)), "approxSigmoidWide"),
    ready_case("greater_than_one=True", lambda e, c, x: A.log(e, x, _res(c), 3.0), "approxLogForGreaterThanOne"),
    ready_case("greater_than_one=False", lambda e, c, x: A.log_10(e, x, _res(c), greater_than_one=False),
               "approxLogForLessThanOne"),
    case("preset-cannot-bootstrap", lambda k: (lambda e, c, x: e.bootstrap(x, x))(*at(k, P.SD3)),
         "The Parameter does not support bootstrap", "FGb"),
    case("make-bootstrappable-refused", lambda k: q.make_bootstrappable(q.make_context(P.SS7)),
         "[makeBootstrappable] Bootstrap is not supported for this parameter.", "FGb"),
    case("extended-unsupported", lambda k: (lambda e, c, x: e.bootstrap_extended(x, x))(*at(k, P.FTb, ready=True)),
         "This parameter does not support extended bootstrap", "eval.bootstrap()"),
    # keys missing
    case("bootstrap-mult-key", lambda k: (lambda e, c, x: e.bootstrap(x, x))(*at(k, P.FGb, 12, ready=True)),
         "[bootstrap] no multiplication key", "gen_mult_key"),
    case("bootstrap-rotation-key", bootstrap_keys_made_too_early,
         "[bootstrap] no left rotation key for index 3072", "3072", "BEFORE gen_common_keys()"),
    case("left-rotation-key", lambda k: (lambda e, c, x: e.left_rotate(x, 4, x))(*at(k, P.SD3)),
         "[Load Rotation Key] no left rotation key for index 4", "gen_left_rot_key(4)"),
    case("right-rotation-key", lambda k: (lambda e, c, x: e.right_rotate(x, 1, x))(*at(k, P.SD3)),
         "[Load Rotation Key] no left rotation key for index 4095", "4095", "gen_right_rot_key"),
    case("conjugation-key", lambda k: (lambda e, c, x: e.conjugate(x, x))(*at(k, P.SD3)),
         "[Conjugate] no conjugation key", "gen_conj_key"),
    case("relinearize-key", relinearize_without_key, "[Relinearize] no multiplication key", "gen_mult_key"),
    case("encryption-key", lambda k: (lambda c: q.Encryptor(c).encrypt(q.Message(2), q.KeyPack(c), _res(c)))(
        q.make_context(P.SD3)), "[Encryption] There is no encryption key.", "gen_enc_key", "secret key"),
    # key generation and key directory
    case("rotation-index-zero", lambda k: q.KeyGenerator(*(lambda c: (c, q.SecretKey(c)))(q.make_context(P.SD3)))
         .gen_left_rot_key(0), "Wrong rotation index", "numFullSlots - 1"),
    case("rotation-index-slots", lambda k: q.KeyGenerator(*(lambda c: (c, q.SecretKey(c)))(q.make_context(P.SD3)))
         .gen_right_rot_key(4096), "Wrong rotation index", "numFullSlots - 1"),
    case("generator-mismatch", lambda k: q.KeyGenerator(q.make_context(P.SD3), q.SecretKey(q.make_context(P.SS7))),
         "[KeyGenerator] context and secret key don't match", "same context"),
    case("key-dir-missing", lambda k: q.KeyPack(q.make_context(P.SD3), k.file("nokeys")),
         "Cannot find path {tmp}/nokeys", "KeyGenerator.save()"),
    case("key-dir-is-pk", lambda k: q.HomEvaluator(q.make_context(P.SD3), os.path.join(k.keys(), "PK")),
         "Cannot find path {tmp}/keys/PK", "CONTAINS PK", "'{tmp}/keys'"),
    case("key-dir-uncreatable", save_under_a_file,
         "filesystem error: create_directories: Not a directory [{tmp}/plain/keys/PK]", "'{tmp}/plain/keys/PK'"),
    case("key-dir-unexaminable", link_loop,
         "filesystem error: status: Too many levels of symbolic links [{tmp}/a]", "symbolic links"),
    # files
    case("load-message", lambda k: q.Message().load(k.file("none")),
         "[Load message] {tmp}/none File open error.", "'{tmp}/none'", "does not exist"),
    case("save-message", lambda k: q.Message(2).save(str(k.tmp)),
         "[Save message] {tmp} File open error.", "Create the folder"),
    case("load-plaintext", lambda k: q.Plaintext(q.make_context(P.SD3)).load(k.file("none")),
         "[Load plaintext] {tmp}/none File open error.", "does not exist"),
    case("save-plaintext", lambda k: q.Plaintext(q.make_context(P.SD3)).save(k.file("no/pt")),
         "[Save plaintext] {tmp}/no/pt File open error.", "Create the folder"),
    case("load-ciphertext", lambda k: q.Ciphertext(q.make_context(P.SD3)).load(k.file("none")),
         "[Load ciphertext] {tmp}/none File open error.", "does not exist"),
    case("save-ciphertext", lambda k: q.Ciphertext(q.make_context(P.SD3)).save(str(k.tmp)),
         "[Save ciphertext] {tmp} File open error.", "Create the folder"),
    case("load-secret-key", lambda k: q.SecretKey(q.make_context(P.SD3), k.file("none")),
         "[Load Secret Key] {tmp}/none File open error.", "does not exist"),
    case("save-secret-key", lambda k: q.SecretKey(q.make_context(P.SD3)).save(str(k.tmp)),
         "[Save Secret Key] {tmp} File open error.", "Create the folder"),
    case("save-encryption-key", lambda k: save_keys_over_directory(k, "EncKey.bin", lambda g: g.gen_enc_key()),
         "[Save Encryption Key] {tmp}/keys/PK/EncKey.bin File open error.", "dir/PK"),
    case("save-evaluation-key", lambda k: save_keys_over_directory(k, "MultKey.bin", lambda g: g.gen_mult_key()),
         "[Save Evaluation Key] {tmp}/keys/PK/MultKey.bin File open error.", "dir/PK"),
    case("load-context", lambda k: q.make_context_from_file(k.file("none")),
         "[makeContextFromFile] Cannot open {tmp}/none", "save_context_to_file"),
    case("save-context", lambda k: q.save_context_to_file(q.make_context(P.SD3), str(k.tmp)),
         "[saveContextToFile] Cannot open {tmp}", "Create the folder"),
    case("short-read", truncated_context, "Failed to read 8 bytes from input stream! Read 6", "truncated"),
    pytest.param(lambda k: q.Message(2).save("/dev/full"), "Failed to write 8 bytes to output stream! Wrote 0",
                 ("disk is full",), id="short-write",
                 marks=pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")),
    # parameter block and object kind
    case("block-preset", lambda k: q.Ciphertext(q.make_context(P.SD3)).load(sd3_file(k, P.SS7)),
         "[Parameter] different parameter preset", "make_context_from_file"),
    *(case(f"block-{what.replace(' ', '-')}", lambda k, o=offset: load_patched_block(k, o),
           f"[Parameter] different {what}", what, "same preset")
      for what, offset in [("dimension", 4), ("encryption level", 12), ("gadget rank", 20),
                           ("base prime size", 28), ("temporary prime size", 36),
                           ("quantization prime size", 44), ("chain length", 52)]),
    case("secret-key-kind", lambda k: q.SecretKey(q.make_context(P.SD3), sd3_file(k)),
         "[Load Secret Key] wrong key ID.", "SecretKey.save()"),
    case("enc-key-kind", lambda k: swapped_key_file(k, "MultKey.bin", "EncKey.bin", lambda p: p.load_enc_key()),
         "[Load Encryption Key] wrong key ID.", "KeyGenerator.save"),
    case("eval-key-kind", lambda k: swapped_key_file(k, sd3_file(k), "MultKey.bin", lambda p: p.load_mult_key()),
         "[Load Evaluation Key] different key type", "KeyGenerator.save"),
    case("mult-key-type", lambda k: swapped_key_file(k, "ConjKey.bin", "MultKey.bin", lambda p: p.load_mult_key()),
         "[Load Multiplication Key] wrong file format", "MultKey.bin"),
    case("conj-key-type", lambda k: swapped_key_file(k, "MultKey.bin", "ConjKey.bin", lambda p: p.load_conj_key()),
         "[Load Conjugation Key] wrong file format", "ConjKey.bin"),
    case("rot-key-type", lambda k: swapped_key_file(k, "MultKey.bin", "RotKey1.bin",
                                                    lambda p: p.load_left_rot_key(1)),
         "[Load Rotation Key] wrong file format", "RotKey"),
    case("rot-key-index", lambda k: swapped_key_file(k, "RotKey2.bin", "RotKey1.bin",
                                                     lambda p: p.load_left_rot_key(1)),
         "[Load Rotation Key] wrong rotation index", "another rotation index"),
    # operands that do not fit together
    case("log-slots", lambda k: (lambda e, c, x: e.add(x, q.Ciphertext(c, 2), x))(*at(k, P.SD3)),
         "Two operands have different logSlots", "log_slots"),
    case("rescale-counter", lambda k: with_counter(k, "add"),
         "Two operands have different RescaleCounter", "eval.rescale(op)"),
    case("device", on_device_mismatch, "Operands have different device types.", "to_device()"),
    case("tensor-log-slots", lambda k: (lambda e, c, x: e.tensor(x, q.Ciphertext(c, 2), q.Iphertext(c)))(*at(k, P.SD3)),
         "[Tensor] LogSlots of two ciphertext should be the same", "log_slots"),
    case("decrypt-unrescaled", decrypt_unrescaled, "[decrypt] Ciphertext requires rescaling.", "eval.rescale(ct)"),
    case("encode-too-large", lambda k: q.EnDecoder(q.make_context(P.SD3)).encode(q.Message(13)),
         "[Encode] Message size is too large.", "get_log_full_slots"),
    # presets and custom parameters
    case("custom-preset", lambda k: q.make_context(P.CUSTOM),
         "Need to specify some parameters in order to use CUSTOM parameters.", "make_context_from_file"),
    case("unknown-preset", lambda k: q.make_context(P(15)),
         "The input parameter preset is not yet supported.", "ParameterPreset.FGb"),
    case("custom-log-dimension", lambda k: context_file(k, 13, 9, 2, 6),
         "[Parameter] Invalid logDimension", "10 to 20"),
    case("custom-chain-length", lambda k: context_file(k, 13, 12, 3, 51),
         "[Parameter] Invalid chainLength", "above 50"),
    case("custom-gadget-rank", lambda k: context_file(k, 13, 12, 4, 6),
         "[Parameter] gadgetRank should divide chainLength", "divide"),
    # arguments of the approximations and the sort
    case("sigmoid-range", lambda k: (lambda e, c, x: A.sigmoid(e, x, _res(c), 17.0))(*at(k, P.FGb, ready=True)),
         "[approxSigmoid] Input range must be less or equal than 16.0", "sigmoid_wide"),
    case("sigmoid-wide-order",
         lambda k: (lambda e, c, x: A.sigmoid_wide(e, x, _res(c), domain_extension_order=11))(
             *at(k, P.FGb, ready=True)),
         "[approxSigmoidWide] domainExtensionOrder should be an integer lying in [0, 10]", "0 to 10"),
    case("log-base-greater", lambda k: (lambda e, c, x: A.log(e, x, _res(c), 0.0))(*at(k, P.FGb, ready=True)),
         "[approxLogForGreaterThanOne] The base must be greater than zero", "positive base"),
    case("log-base-less",
         lambda k: (lambda e, c, x: A.log(e, x, _res(c), -3.0, greater_than_one=False))(*at(k, P.FGb, ready=True)),
         "[approxLogForLessThanOne] The base must be greater than zero", "positive base"),
    case("sqrt-iterations", lambda k: (lambda e, c, x: A.sqrt(e, x, _res(c), num_iter=0))(*at(k, P.FGb, ready=True)),
         "Iterations must be positive.", "num_iter"),
    case("sort-n-zero", lambda k: (lambda e, c, x: q.math.sort.sort(e, x, x, 0, True))(*at(k, P.SD3)),
         "[sort] n must be at least 1, got 0.", "not 0"),
    case("sort-n-large", lambda k: (lambda e, c, x: q.math.sort.sort(e, x, x, 9, True))(*at(k, P.SD3)),
         "[sort] n must not exceed the number of slots 8, got 9.", "9 values", "only 8 slots"),
    case("sort-slots", lambda k: (lambda e, c, x: q.math.sort.sort(e, x, x, 2, True))(*at(k, P.SD3, log_slots=13)),
         "[sort] The ciphertext has more slots than the 4096 full slots of the context.", "4096"),
    case("rot-sum-empty", lambda k: (lambda e, c, x: e.rot_sum([x], [], x))(*at(k, P.SD3)),
         "[rotSum] At least one rotation index is needed", "empty"),
    case("rot-sum-short", lambda k: (lambda e, c, x: e.rot_sum([x], [1, 2], x))(*at(k, P.SD3)),
         "[rotSum] The number of ciphertexts (1) is less than the number of rotation indices (2)",
         "2 indices but only 1 ciphertexts"),
    # data objects
    case("message-log-slots", lambda k: q.Message(64), "[Message] log slots 64 is too large: 2^logSlots slots "
         "cannot be represented (must be below 64)", "2^64", "get_log_full_slots"),
    *(case(f"log-slots-{name}", produce, f"[{name}] log slots 64 is too large: 2^logSlots slots cannot be "
           "represented (must be below 64)", name)
      for name, produce in [("Plaintext", lambda k: q.Plaintext(q.make_context(P.SD3), 64)),
                            ("Ciphertext", lambda k: q.Ciphertext(q.make_context(P.SD3), 64)),
                            ("Iphertext", lambda k: q.Iphertext(q.make_context(P.SD3), 64)),
                            ("Plaintext::setLogSlots", lambda k: set_log_slots(k, q.Plaintext)),
                            ("Ciphertext::setLogSlots", lambda k: set_log_slots(k, q.Ciphertext))]),
    case("message-index", lambda k: q.Message(2)[-5], "[Message] index -5 is out of range for 4 slots",
         "between -4 and 3"),
    case("message-empty", lambda k: q.Message().log_slots,
         "[Message::getLogSlots] an empty message has no log slots", "q.Message(log_slots)"),
    case("message-from-string", lambda k: q.Message("1,2"),
         "[Message] expected a sequence of numbers, not a string (str)", "not a string (str)"),
    case("message-string-element", lambda k: q.Message([1.0, b"2"]),
         "[Message] element 1 is not a number but a string (bytes)", "element 1 is a string (bytes)"),
    case("message-object-element", lambda k: q.Message([object()]),
         "[Message] element 0 is not a number (object)", "element 0"),
    case("message-nested", lambda k: q.Message([1, (2, 3)]),
         "[Message] expected a one-dimensional sequence of numbers, but element 1 is a sequence (tuple)",
         "element 1 is itself a sequence (tuple)"),
    case("message-2d-array", lambda k: q.Message(np.zeros((2, 2))),
         "[Message] expected a one-dimensional array, got a 2-dimensional one", "2 dimensions"),
    case("message-string-array", lambda k: q.Message(np.array(["1"])),
         "[Message] expected an array of numbers, got an array of strings", "astype"),
    case("current-prime", lambda k: q.Ciphertext(q.make_context(P.SD3)).current_prime,
         "[Ciphertext::getCurrentPrime] no current prime in qeltasim", "level"),
    case("current-scale-factor", lambda k: q.Ciphertext(q.make_context(P.SD3)).current_scale_factor,
         "[Ciphertext::gerCurrentScaleFactor] no current scale factor in qeltasim", "rescale_counter"),
]


@pytest.mark.parametrize("produce, message, fragments", CASES)
def test_each_entry_is_raised_and_explained(kit, produce, message, fragments):
    with pytest.raises(Exception) as info:
        produce(kit)
    tmp = str(kit.tmp)
    assert str(info.value) == message.format(tmp=tmp)
    text = explain(info.value)
    assert text is not None
    assert text == explain(str(info.value))
    for fragment in fragments:
        assert fragment.format(tmp=tmp) in text


def test_every_entry_has_a_producer():
    """An entry no case raises may be a message the library cannot raise through Python."""
    messages = [p.values[1].format(tmp="/t") for p in CASES]
    for entry in ENTRIES:
        assert any(entry.pattern.fullmatch(m) for m in messages), entry.key


@pytest.mark.parametrize(
    "message, levels, note",
    [
        pytest.param("[bootstrap] Level of ciphertext should be >= 3.", [2], "(the operand was at level 2)", id="one"),
        pytest.param("[Tensor] different level", (4, 3), "(the operands were at levels 4 and 3)", id="two"),
        pytest.param("[approxDiscreteEqual] min(op1.level, op2.level) >= 4is needed.", [3, 12, 7],
                     "(the operands were at levels 3, 12 and 7)", id="three"),
        pytest.param("Cannot rescale a ciphertext with level 0", [], None, id="empty"),
        pytest.param("[approxSign] The encryption level >= 6 is nedded.", [2], None, id="not-an-operand-level"),
        pytest.param("Wrong rotation index", [2], None, id="not-about-levels"),
    ],
)
def test_levels_are_quoted_only_where_they_explain(message, levels, note):
    text = explain(message, levels=levels)
    plain = explain(message)
    assert text is not None and plain is not None
    if note is None:
        assert text == plain
    else:
        assert note in text and note not in plain


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("", id="empty"),
        pytest.param("division by zero", id="foreign"),
        pytest.param("[mult] The level of ciphertext is zero!", id="suffix"),
        pytest.param("error: Two operands have different logSlots", id="prefix"),
        pytest.param("[bootstrap] Level of ciphertext should be >= three.", id="number-part-not-a-number"),
        pytest.param("[approxInverseNewton] The input ciphertext level >= 4 is needed.", id="unreachable-tag"),
        pytest.param("[approxSign] The encryption level >= 6 is needed.", id="misspelling-corrected"),
        pytest.param("Cannot find key_dir_path.", id="saving-pack-check"),
    ],
)
def test_foreign_texts_give_none(text):
    assert explain(text) is None
    assert explain(RuntimeError(text)) is None
