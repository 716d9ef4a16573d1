"""Shared fixtures: fresh contexts and bootstrap-ready key material made once per session."""
import functools

import pytest

import qeltasim as q

P = q.ParameterPreset


@pytest.fixture
def fresh_ctx():
    """A factory of new contexts. A test that makes a context bootstrappable takes a fresh one:
    the flag is shared by every holder."""
    return q.make_context


class Env:
    """A bootstrap-ready context with every common key saved in a key directory."""

    def __init__(self, preset, key_dir):
        self.ctx = q.make_context(preset)
        q.make_bootstrappable(self.ctx)
        self.sk = q.SecretKey(self.ctx)
        gen = q.KeyGenerator(self.ctx, self.sk)
        gen.gen_common_keys()
        gen.save(str(key_dir))
        self.key_dir = str(key_dir)
        self.pack = q.KeyPack(self.ctx, self.key_dir)
        self.eval = q.HomEvaluator(self.ctx, self.pack)
        self.enc = q.Encryptor(self.ctx)
        self.dec = q.Decryptor(self.ctx)

    def encrypt(self, values, level=None):
        """A ciphertext of `values` (a list of numbers), optionally lowered to `level`."""
        msg = q.Message(max(0, (len(values) - 1).bit_length()))
        for i, v in enumerate(values):
            msg[i] = v
        ct = q.Ciphertext(self.ctx)
        self.enc.encrypt(msg, self.pack, ct)
        if level is not None:
            self.eval.level_down(ct, level, ct)
        return ct

    def decrypt(self, ct):
        msg = q.Message()
        self.dec.decrypt(ct, self.sk, msg)
        return list(msg)


@pytest.fixture(scope="session")
def boot_env(tmp_path_factory):
    """boot_env(P.FGb) -> Env, built once per preset per session. Do not change its context's flags."""

    @functools.lru_cache(maxsize=None)
    def make(preset):
        return Env(preset, tmp_path_factory.mktemp(f"keys_{preset.name}"))

    return make


@pytest.fixture
def bare_eval():
    """bare_eval(preset, ready) -> (eval, ctx): an evaluator with an empty key pack over a new context,
    made bootstrappable when `ready`. Enough for precondition checks and for key-free arithmetic."""

    def make(preset, ready):
        ctx = q.make_context(preset)
        if ready:
            q.make_bootstrappable(ctx)
        return q.HomEvaluator(ctx, q.KeyPack(ctx)), ctx

    return make


@pytest.fixture
def fgb(boot_env):
    """The bootstrap-ready FGb environment, the cheapest preset with every bootstrapping form."""
    return boot_env(P.FGb)
