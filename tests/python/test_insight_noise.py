"""qeltasim.insight's error model: the statistics of what it injects per source, against the documented
formulas; determinism and isolation; precision tracking against an exact shadow; precision()."""
import copy
import math
import pickle
import threading
import warnings

import numpy as np
import pytest

import qeltasim as q
from qeltasim import insight

P = q.ParameterPreset
A = q.math.approx
N_SLOTS = 1 << 15  # FGb's full slot count: two ciphertexts give 2^16 complex errors


def values(env, ct):
    msg = q.Message()
    env.dec.decrypt(ct, env.sk, msg)
    return msg.to_numpy()


def encrypt(env, x, secret=False):
    ct = q.Ciphertext(env.ctx)
    env.enc.encrypt(q.Message(np.asarray(x, dtype=np.complex128)), env.sk if secret else env.pack, ct)
    return ct


def inputs(seed, scale=1.0):
    rng = np.random.default_rng(seed)
    return [scale * (rng.uniform(-1, 1, N_SLOTS) + 1j * rng.uniform(-1, 1, N_SLOTS)) for _ in range(2)]


# Each source: what a call injects (noisy result minus the exact one, made outside the model).
def encoding(env, model, xs):
    enc = q.EnDecoder(env.ctx)
    with insight.noisy(model):
        plains = [enc.encode(q.Message(x)) for x in xs]
    return [enc.decode(p).to_numpy() - x for p, x in zip(plains, xs)]


def encryption(env, model, xs, secret=False):
    with insight.noisy(model):
        cts = [encrypt(env, x, secret) for x in xs]
    return [values(env, c) - x for c, x in zip(cts, xs)]


def one_call(op):
    def run(env, model, xs):
        cts = [encrypt(env, x) for x in xs]  # exact: made outside the model
        exact = []
        for c in cts:
            r = q.Ciphertext(env.ctx)
            op(env.eval, c, r)
            exact.append(values(env, r))
        noisy = []
        with insight.noisy(model):
            for c in cts:
                r = q.Ciphertext(env.ctx)
                op(env.eval, c, r)
                noisy.append(values(env, r))
        return [n - e for n, e in zip(noisy, exact)]
    return run


# Per-part variance of each slot from the formulas on FGb: N = 2^16, h = 192, sigma = 3.2, gadget rank 5,
# k special primes (5, FGb's numTemporaryPrimes, or the model's), Delta = 2^40. A coefficient variance V
# gives N V / 2 / Delta^2 per part; w: the secret's slot weights |s_j|^2 / h, u: the public key error's.
N, H, SIGMA2, RANK, DELTA = 2.0 ** 16, 192, 3.2 ** 2, 5, 2.0 ** 40


def per_part(v, scale=DELTA):
    return N * v / 2 / scale ** 2


def key_switch(model, w):
    k = model.special_primes or 5
    return per_part(RANK * N * SIGMA2 / 12 * model.digit_ratio + k * (1 + H * w) / 12)


FORMULAS = {
    "encoding": lambda m, w, u: per_part(1 / 12) + 0 * w,
    "public-key encryption": lambda m, w, u: per_part(SIGMA2 * (1 + H * w + 2 * N / 3 * u) + 1 / 12),
    "secret-key encryption": lambda m, w, u: per_part(SIGMA2 + 1 / 12) + 0 * w,
    "rescale": lambda m, w, u: per_part((1 + H * w) / 12),
    "key switch": lambda m, w, u: key_switch(m, w),
    # Relinearized at Delta^2, before the rescale: its key switch over Delta^2 is nothing beside the rescale.
    "product": lambda m, w, u: per_part((1 + H * w) / 12),
    "carried": lambda m, w, u: per_part((1 + H * w) / 12) * 4 ** 2,  # a product by 4 costs no level
    "bootstrap": lambda m, w, u: 2.0 ** -40 + 0 * w,  # absolute: inputs of range 1/64 get it all
}

DEFAULT, PROFILE = (lambda: insight.ErrorModel(seed=11)), (lambda: insight.ErrorModel.openfhe(seed=11))
SOURCES = [  # name, model, what injects it, its formula
    ("encoding", DEFAULT, encoding, "encoding"),
    ("public-key encryption", DEFAULT, encryption, "public-key encryption"),
    ("secret-key encryption", DEFAULT, lambda env, m, xs: encryption(env, m, xs, secret=True),
     "secret-key encryption"),
    ("rescale of a constant product", DEFAULT, one_call(lambda ev, c, r: ev.mult(c, 0.5, r)), "rescale"),
    ("rescale itself", DEFAULT, one_call(lambda ev, c, r: (ev.mult_without_rescale(c, 0.5, r), ev.rescale(r))),
     "rescale"),
    ("rotation", DEFAULT, one_call(lambda ev, c, r: ev.left_rotate(c, 3, r)), "key switch"),
    ("rotation, profile", PROFILE, one_call(lambda ev, c, r: ev.left_rotate(c, 3, r)), "key switch"),
    ("conjugation, profile", PROFILE, one_call(lambda ev, c, r: ev.conjugate(c, r)), "key switch"),
    ("ciphertext product", DEFAULT, one_call(lambda ev, c, r: ev.mult(c, c, r)), "product"),
    ("a rotation before its rescale, profile", PROFILE,
     one_call(lambda ev, c, r: (ev.mult_without_rescale(c, 0.5, r), ev.left_rotate(r, 3, r), ev.rescale(r))),
     "rescale"),
    ("a product's error carried by the next", DEFAULT,
     one_call(lambda ev, c, r: (ev.mult(c, 0.5, r), ev.mult(r, 4.0, r))), "carried"),
    ("bootstrap", DEFAULT, one_call(lambda ev, c, r: ev.bootstrap(c, r, True)), "bootstrap"),
]


@pytest.mark.parametrize("name, make, run, formula", SOURCES, ids=[s[0] for s in SOURCES])
def test_each_source_injects_its_formula(fgb, name, make, run, formula):
    """Per source: the variance of each part against the formula, over all slots and within each quarter of
    the slots ranked by the formula's own figure (a model that ignores the secret's slot values fails there);
    a truncating mod-down's mean offset in the slots whose roots lie nearest 1."""
    model = make()
    xs = inputs(3, 1 / 64 if formula == "bootstrap" else 0.5)
    e = np.stack(run(fgb, model, xs))
    assert e.shape == (2, N_SLOTS)
    var = FORMULAS[formula](model, model.slot_weights(fgb.ctx) / 1.0, model.key_weights(fgb.ctx))
    if model.mod_down == "truncate" and formula == "key switch":
        offset = 3 / 2 * model.truncation(fgb.ctx) / DELTA
        hot = np.argsort(np.abs(offset))[-64:]
        along = (e[:, hot] * np.conj(offset[hot]) / np.abs(offset[hot])).real.mean()
        assert abs(along / np.abs(offset[hot]).mean() - 1) < 0.1
        e = e - offset
    z = e / np.sqrt(var)
    assert abs(z.real.std() - 1) < 0.02 and abs(z.imag.std() - 1) < 0.02
    for quarter in np.array_split(np.argsort(var), 4):
        part = z[:, quarter]
        assert abs(part.real.std() - 1) < 0.05 and abs(part.imag.std() - 1) < 0.05
    assert abs(z.real.mean()) < 4 / math.sqrt(z.size) and abs(z.imag.mean()) < 4 / math.sqrt(z.size)
    # Real and imaginary parts are drawn apart: their correlation is that of independent samples.
    assert abs(np.corrcoef(z.real.ravel(), z.imag.ravel())[0, 1]) < 4 / math.sqrt(z.size)


def test_the_slot_weights_are_those_of_the_models_secret(fgb):
    """The secret's slot values by direct evaluation at the encoder's roots exp(i pi 5^j / N), for a sample of
    slots: its weight h, the weights |s_j|^2 / h and the truncation 2(1 + s_j)/(1 - zeta_j); the public key
    error's weights average 1. The same seed draws the same secret; another seed, another."""
    model = insight.ErrorModel(seed=5)
    s = model.secret(fgb.ctx)
    assert np.count_nonzero(s) == H and set(np.unique(s)) <= {-1.0, 0.0, 1.0}
    n = len(s)
    sample = np.r_[0:8, 1000:1008, n // 2 - 8:n // 2]
    roots = np.array([pow(5, int(j), 2 * n) for j in sample])
    at = np.exp(1j * np.pi * ((roots[:, None] * np.arange(n)) % (2 * n)) / n) @ s
    assert np.allclose(model.slot_weights(fgb.ctx)[sample], np.abs(at) ** 2 / H, rtol=1e-9)
    zeta = np.exp(1j * np.pi * roots / n)
    assert np.allclose(model.truncation(fgb.ctx)[sample], 2 * (1 + at) / (1 - zeta), rtol=1e-9)
    assert model.slot_weights(fgb.ctx).mean() == pytest.approx(1) and len(model.slot_weights(fgb.ctx)) == n // 2
    assert model.key_weights(fgb.ctx).mean() == pytest.approx(1)
    assert np.array_equal(insight.ErrorModel(seed=5).secret(fgb.ctx), s)
    assert not np.array_equal(insight.ErrorModel(seed=6).secret(fgb.ctx), s)


def test_errors_of_successive_results_are_independent(fgb):
    """The draws of one result are independent of those of the next and of one another at any distance:
    the generator's state must not carry a pattern from one batch of draws to the next."""
    model = insight.ErrorModel(seed=12)
    errors = encryption(fgb, model, inputs(15, 0.5))
    std = math.hypot(model.std("encryption", fgb.ctx), model.std("encoding", fgb.ctx))
    first, second = errors
    bound = 4 / math.sqrt(first.size)
    pairs = {"next result": (first, second)}
    pairs.update({f"{k} slots apart": (first, np.roll(first, k)) for k in (1, 2, 1024, 2048, 4096)})
    for name, (x, y) in pairs.items():
        for part in ("real", "imag"):
            corr = np.corrcoef(getattr(x, part), getattr(y, part))[0, 1]
            assert abs(corr) < bound, (name, part, corr)
    assert abs((first + second).real.std() / (std * math.sqrt(2)) - 1) < 0.05


@pytest.mark.parametrize("op", [
    lambda ev, c, r: ev.level_down(c, c.level - 2, r),
    lambda ev, c, r: ev.add(c, c, r),
    lambda ev, c, r: ev.integer_mult(c, 3, r),
], ids=["level_down", "add", "integer_mult"])
def test_what_adds_no_error_on_a_real_scheme_gets_none(fgb, op):
    errors = one_call(op)(fgb, insight.ErrorModel(seed=1), inputs(3, 0.5)[:1])
    assert not np.any(errors[0])


def test_an_override_replaces_the_formula_of_its_source(fgb):
    model = insight.ErrorModel(seed=2, key_switch=1e-3, rescale=0.0)
    errors = one_call(lambda ev, c, r: ev.left_rotate(c, 3, r))(fgb, model, inputs(4, 0.5))
    e = np.concatenate(errors)
    assert abs(e.real.std() / 1e-3 - 1) < 0.05 and abs(e.imag.std() / 1e-3 - 1) < 0.05
    assert model.std("key_switch", fgb.ctx) == 1e-3


def test_the_default_formulas(fgb):
    """The documented figures on FGb: N = 2^16, h = 192, sigma = 3.2, gadget rank 5."""
    ctx = fgb.ctx
    n, h, sigma, rank, delta = 2.0 ** 16, 192, 3.2, 5, 2.0 ** 40
    model = insight.ErrorModel()
    part = lambda v: math.sqrt(n * v / 2) / delta  # noqa: E731
    assert model.std("encoding", ctx) == pytest.approx(part(1 / 12))
    assert model.std("encryption", ctx) == pytest.approx(part(sigma ** 2 * (2 * n / 3 + h + 1)))
    assert model.std("encryption", ctx, secret_key=True) == pytest.approx(part(sigma ** 2))
    assert model.std("rescale", ctx) == pytest.approx(part((1 + h) / 12))
    # k = FGb's numTemporaryPrimes, 5, and rho = 1 by default.
    assert model.std("key_switch", ctx) == pytest.approx(part(rank * n * sigma ** 2 / 12 + 5 * (1 + h) / 12))
    assert model.std("bootstrap", ctx) == 2.0 ** -20
    assert insight.ErrorModel(scale_bits=30).std("rescale", ctx) == pytest.approx(part((1 + h) / 12) * 2 ** 10)
    custom = insight.ErrorModel(special_primes=2, digit_ratio=0.25)
    assert custom.std("key_switch", ctx) == pytest.approx(part(rank * n * sigma ** 2 / 12 / 4 + 2 * (1 + h) / 12))
    profile = insight.ErrorModel.openfhe(seed=3, bootstrap_bits=24)
    assert (profile.special_primes, profile.digit_ratio, profile.mod_down, profile.seed) == (3, 0.0, "truncate", 3)
    assert profile.std("key_switch", ctx) == pytest.approx(part(3 * (1 + h) / 12))
    assert profile.std("bootstrap", ctx) == 2.0 ** -24
    # The split of each variance into its flat part and its parts per slot weight keeps the average.
    a, b, c = model.variance("encryption", ctx)
    assert (a, b, c) == pytest.approx((part(sigma ** 2) ** 2, part(sigma ** 2 * h) ** 2,
                                       part(sigma ** 2 * 2 * n / 3) ** 2))
    assert math.sqrt(a + b + c) == pytest.approx(model.std("encryption", ctx))
    assert model.variance("bootstrap", ctx) == (2.0 ** -40, 0.0, 0.0)


# --- determinism and isolation --------------------------------------------------------------------------

def chain(env, model=None, record=False):
    """Encryption, a product, a rotation, a conjugation and a bootstrap; the decrypted values (and the
    recording when asked)."""
    def run():
        a, r = encrypt(env, inputs(5, 0.5)[0]), q.Ciphertext(env.ctx)
        env.eval.mult(a, a, r)
        env.eval.left_rotate(r, 5, r)
        env.eval.conjugate(r, r)
        env.eval.bootstrap(r, r, True)
        return values(env, r)
    if model is None:
        return run()
    with insight.noisy(model):
        if not record:
            return run()
        with insight.record(precision=True) as rec:
            return run(), rec


def test_the_same_seed_gives_the_same_bits(fgb):
    first = chain(fgb, insight.ErrorModel(seed=123))
    assert np.array_equal(chain(fgb, insight.ErrorModel(seed=123)), first)
    assert not np.array_equal(chain(fgb, insight.ErrorModel(seed=124)), first)
    drawn = insight.ErrorModel()
    assert np.array_equal(chain(fgb, drawn), chain(fgb, insight.ErrorModel(seed=drawn.seed)))


def test_nothing_is_injected_outside_the_block(fgb):
    exact = chain(fgb)
    model = insight.ErrorModel(seed=1)
    assert not np.array_equal(chain(fgb, model), exact)
    assert np.array_equal(chain(fgb), exact)
    with pytest.raises(ZeroDivisionError):
        with insight.noisy(model):
            1 / 0
    assert np.array_equal(chain(fgb), exact)
    # A block for another context leaves this one's objects alone.
    with insight.noisy(model, q.make_context(P.FGa)):
        assert np.array_equal(chain(fgb), exact)
    # Another thread is not in this thread's block.
    got = []
    with insight.noisy(model):
        worker = threading.Thread(target=lambda: got.append(chain(fgb)))
        worker.start()
        worker.join()
    assert np.array_equal(got[0], exact)


@pytest.mark.parametrize(("scope", "reached"), [
    (lambda env: env.ctx, True),
    (lambda env: copy.copy(env.ctx), True),       # a copy is the same handle
    (lambda env: copy.deepcopy(env.ctx), True),
    (lambda env: q.make_context(P.FGb), False),   # the same preset, another context
    (lambda env: pickle.loads(pickle.dumps(env.ctx)), False),
])
def test_a_block_for_one_context_reaches_only_that_context(fgb, scope, reached):
    exact = chain(fgb)
    with insight.noisy(insight.ErrorModel(seed=1), scope(fgb)):
        noisy = chain(fgb)
    assert np.array_equal(noisy, exact) != reached


def test_whole_runs_give_the_tiled_results_bit_for_bit(fgb):
    """Under a model, approximations run on the whole objects so that every call is seen; with every
    figure zero that changes no bit."""
    a = encrypt(fgb, inputs(6, 0.9)[0].real)
    tiled, whole = q.Ciphertext(fgb.ctx), q.Ciphertext(fgb.ctx)
    A.sign(fgb.eval, a, tiled)
    with insight.record() as plain:
        A.sign(fgb.eval, a, q.Ciphertext(fgb.ctx))
    silent = insight.ErrorModel(encoding=0, encryption=0, rescale=0, key_switch=0, bootstrap=0)
    with insight.noisy(silent), insight.record() as seen:
        A.sign(fgb.eval, a, whole)
    assert np.array_equal(values(fgb, whole), values(fgb, tiled))
    assert seen.counts == plain.counts


def test_every_tile_of_a_sort_stage_gets_its_errors(fgb, capfd):
    """The sort tiles its stages apart from the approximations: under a model it too runs whole, so slots of
    every tile carry errors, and a silent model changes no bit."""
    a = encrypt(fgb, inputs(7, 0.5)[0].real)
    exact, silent, noisy = (q.Ciphertext(fgb.ctx) for _ in range(3))
    q.math.sort.sort(fgb.eval, a, exact, 2, True)
    with insight.noisy(insight.ErrorModel(encoding=0, encryption=0, rescale=0, key_switch=0, bootstrap=0)):
        q.math.sort.sort(fgb.eval, a, silent, 2, True)
    with insight.noisy(insight.ErrorModel(seed=3)):
        q.math.sort.sort(fgb.eval, a, noisy, 2, True)
    capfd.readouterr()
    assert np.array_equal(values(fgb, silent), values(fgb, exact))
    hit = values(fgb, noisy) != values(fgb, exact)
    assert hit[:1024].all() and hit[-1024:].all()


def test_the_recorder_and_the_model_chain_either_way(fgb):
    with insight.record() as alone:
        chain(fgb)
    model = insight.ErrorModel(seed=3)
    with insight.record() as outer:
        with insight.noisy(model):
            chain(fgb)
    with insight.noisy(model):
        with insight.record() as inner:
            chain(fgb)
    assert outer.counts == inner.counts == alone.counts
    assert outer.key_switches == alone.key_switches
    assert all(e.precision is None for e in inner.events)


# --- precision tracking ---------------------------------------------------------------------------------

def rayleigh_bits(std):
    """-log2 of the mean modulus of a complex error whose parts have standard deviation `std`."""
    return -math.log2(std * math.sqrt(math.pi / 2))


def test_end_to_end_precision_follows_the_formulas(fgb):
    model = insight.ErrorModel(seed=8)
    x = inputs(9, 0.5)[0]
    ctx = fgb.ctx
    enc = math.hypot(model.std("encryption", ctx), model.std("encoding", ctx))
    with insight.noisy(model):
        with insight.record(precision=True) as rec:
            a = encrypt(fgb, x)
            fresh = insight.precision(values(fgb, a), x)
            product = q.Ciphertext(ctx)
            fgb.eval.mult(a, a, product)
            booted = q.Ciphertext(ctx)
            fgb.eval.bootstrap(product, booted, True)
    assert abs(fresh.mean - rayleigh_bits(enc)) < 1
    # The product: the input's error times 2|x| (|x| ~ 0.5 on average, so about itself) plus its own.
    mult, boot = rec.events
    assert mult.name == "mult" and boot.name == "bootstrap"
    own = model.std("rescale", ctx)  # its relinearization, at Delta^2, is divided away by the rescale
    spread = np.sqrt(np.mean(np.abs(2 * x) ** 2))
    assert abs(mult.mean_precision - rayleigh_bits(math.hypot(enc * spread, own))) < 1
    b = model.std("bootstrap", ctx)  # absolute
    assert abs(boot.mean_precision - rayleigh_bits(math.hypot(enc * spread, own, b))) < 1
    # The event's precision is the decrypted values' against the exact program.
    assert mult.precision <= mult.mean_precision
    assert rec.loss.operation == "bootstrap"


def test_a_long_chain_loses_precision_as_the_formulas_add_up(fgb):
    model = insight.ErrorModel(seed=10)
    ctx = fgb.ctx
    x = inputs(12, 0.5)[0]
    with insight.noisy(model):
        with insight.record(precision=True) as rec:
            a = encrypt(fgb, x)
            for step in range(40):
                fgb.eval.left_rotate(a, 1, a)
                fgb.eval.add(a, 0.0, a)
    bits = [e.mean_precision for e in rec.events if e.name == "left_rotate"]
    assert all(b2 < b1 + 0.2 for b1, b2 in zip(bits, bits[1:]))
    enc = math.hypot(model.std("encryption", ctx), model.std("encoding", ctx))
    for k in (1, 10, 40):
        want = rayleigh_bits(math.sqrt(enc ** 2 + k * model.std("key_switch", ctx) ** 2))
        assert abs(bits[k - 1] - want) < 1
    # Adding an exact constant loses nothing.
    adds = [e for e in rec.events if e.name == "add"]
    assert all(abs(e.mean_precision - r.mean_precision) < 1e-3
               for e, r in zip(adds, [e for e in rec.events if e.name == "left_rotate"]))


def encode(env, x):
    return q.EnDecoder(env.ctx).encode(q.Message(x))


def tensor_then_relinearize(env):
    def run(ev, a, b, r):
        t = q.Iphertext(env.ctx)
        ev.tensor(a, b, t)
        ev.relinearize(t, r)
        ev.rescale(r)
    return run


# The last call of each program, whose tracked precision must be what the exact program says it is: the
# replay must be the same operation, form and operands.
REPLAYED = {
    "add c,c": lambda env: lambda ev, a, b, r: ev.add(a, b, r),
    "sub c,constant": lambda env: lambda ev, a, b, r: ev.sub(a, 0.25 - 0.5j, r),
    "mult c,message": lambda env: lambda ev, a, b, r: ev.mult(a, q.Message(inputs(20, 0.5)[0]), r),
    "mult c,plaintext": lambda env: lambda ev, a, b, r: ev.mult(a, encode(env, inputs(21, 0.5)[0]), r),
    "mult c,c in place": lambda env: lambda ev, a, b, r: (ev.add(a, 0.0, r), ev.mult(r, b, r)),
    "square": lambda env: lambda ev, a, b, r: ev.square(a, r),
    "i_mult": lambda env: lambda ev, a, b, r: ev.i_mult(a, r),
    "negate": lambda env: lambda ev, a, b, r: ev.negate(a, r),
    "conjugate": lambda env: lambda ev, a, b, r: ev.conjugate(a, r),
    "kill_imag": lambda env: lambda ev, a, b, r: ev.kill_imag(a, r),
    "left_rotate": lambda env: lambda ev, a, b, r: ev.left_rotate(a, 7, r),
    "right_rotate": lambda env: lambda ev, a, b, r: ev.right_rotate(a, 5, r),
    "left_rotate_reduce": lambda env: lambda ev, a, b, r: ev.left_rotate_reduce(a, 2, 4, r),
    "integer_mult": lambda env: lambda ev, a, b, r: ev.integer_mult(a, 3, r),
    "level_down": lambda env: lambda ev, a, b, r: ev.level_down(a, 5, r),
    "rescale": lambda env: lambda ev, a, b, r: (ev.mult_without_rescale(a, b, r), ev.rescale(r)),
    "tensor, relinearize": tensor_then_relinearize,
    # The two-output forms return their second result: the event's precision is the worse of the two.
    "bootstrap two outputs": lambda env: lambda ev, a, b, r: (s := q.Ciphertext(env.ctx), ev.bootstrap(a, r, s))[0],
    "bootstrap two inputs": lambda env: lambda ev, a, b, r: (s := q.Ciphertext(env.ctx),
                                                             ev.bootstrap(a, b, r, s))[0],
    "bootstrap_extended": lambda env: lambda ev, a, b, r: ev.bootstrap_extended(a, r, True),
}


@pytest.mark.parametrize("name", REPLAYED)
def test_a_tracked_precision_is_that_of_the_exact_program(fgb, name):
    op = REPLAYED[name](fgb)
    xs = inputs(22, 0.5)

    def program():
        a, b, r = encrypt(fgb, xs[0]), encrypt(fgb, xs[1]), q.Ciphertext(fgb.ctx)
        second = op(fgb.eval, a, b, r)
        if isinstance(second, q.Ciphertext):
            return np.concatenate([values(fgb, r), values(fgb, second)])
        return values(fgb, r)

    exact = program()
    with insight.noisy(insight.ErrorModel(seed=5)):
        with insight.record(precision=True) as rec:
            noisy = program()
    last = rec.events[-1]
    assert last.precision is not None
    want = insight.precision(noisy, exact).min
    assert last.precision == pytest.approx(want, abs=1e-4)


def test_copies_and_reloads_keep_their_shadow(fgb, tmp_path):
    model = insight.ErrorModel(seed=4)
    with insight.noisy(model):
        with insight.record(precision=True) as rec:
            a = encrypt(fgb, inputs(13, 0.5)[0])
            b = q.Ciphertext(fgb.ctx)
            fgb.eval.left_rotate(a, 1, b)
            copy = q.Ciphertext(b)
            path = str(tmp_path / "b.ct")
            b.save(path)
            loaded = q.Ciphertext(fgb.ctx)
            loaded.load(path)
            fgb.eval.mult(b, 1, b)  # b changes: its copies keep the old shadow
            for c in (copy, loaded):
                fgb.eval.add(c, 0.0, q.Ciphertext(fgb.ctx))
    rotated = rec.events[0].mean_precision
    copy_add, loaded_add = rec.events[-2:]
    assert copy_add.mean_precision == pytest.approx(rotated, abs=1e-3)
    assert loaded_add.mean_precision == pytest.approx(rotated, abs=1e-3)


def test_a_long_run_in_place_keeps_true_figures_recording_after_recording(fgb):
    """x is overwritten at every step, far more often than the shadows no object holds are kept, so later steps
    replay into the buffers of earlier ones; `twin`, a copy seen in a call, still holds the values `kept` had
    before it changed and must keep their shadow all along; a second recording starts on the buffers the first
    left. None of it may show: each output's precision is that of the run, and the same seed gives the same
    figures twice."""
    x0 = inputs(17, 0.5)[0]

    def program():
        x, y, kept = encrypt(fgb, x0), q.Ciphertext(fgb.ctx), q.Ciphertext(fgb.ctx)
        fgb.eval.left_rotate(x, 1, kept)  # the largest error of the run
        twin = q.Ciphertext(kept)
        fgb.eval.add(twin, 0.0, y)
        fgb.eval.add(kept, kept, kept)
        for _ in range(12):
            fgb.eval.negate(x, x)
        fgb.eval.add(twin, x, y)
        return values(fgb, x), values(fgb, y)

    exact = program()
    runs = []
    for _ in range(2):
        with insight.noisy(insight.ErrorModel(seed=9, key_switch=1e-4)):
            with insight.record(precision=True) as rec:
                noisy = program()
        runs.append(rec)
        assert rec.outputs[1].precision.min < 15  # twin's error, not x's
        for out, got, want in zip(rec.outputs, noisy, exact):
            assert out.precision.min == pytest.approx(insight.precision(got, want).min, abs=0.01)
    first, second = ([(e.name, e.precision, e.mean_precision) for e in r.events] for r in runs)
    assert first == second and len(first) == 16
    assert [o.precision for o in runs[0].outputs] == [o.precision for o in runs[1].outputs]


@pytest.mark.parametrize("by_call", [False, True])
def test_a_snapshot_whose_shadow_was_recycled_is_unknown(fgb, by_call):
    """x0 = Ciphertext(x), then more in-place steps on x than orphans are kept: x0's exact values went to later
    results, so what is computed from it is unknown (and said so), not exact. The same snapshot made by a call
    keeps its shadow, and the true figure."""
    x = inputs(18, 0.5)[0]

    def program():
        a = encrypt(fgb, x)
        if by_call:
            a0 = q.Ciphertext(fgb.ctx)
            fgb.eval.add(a, 0.0, a0)
        else:
            a0 = q.Ciphertext(a)
        for _ in range(6):
            fgb.eval.left_rotate(a, 1, a)
        fgb.eval.add(a, a0, a)
        return values(fgb, a)

    exact = program()
    with insight.noisy(insight.ErrorModel(seed=3, key_switch=1e-4)):
        with insight.record(precision=True) as rec:
            noisy = program()
    last, (out,) = rec.events[-1], rec.outputs
    lost = [f for f in rec.findings if f.kind == "precision_lost"]
    if by_call:
        assert not lost
        want = insight.precision(noisy, exact)
        assert last.precision == pytest.approx(want.min, abs=1e-3)
        assert out.precision.min == pytest.approx(want.min, abs=1e-3)
        return
    assert math.isnan(last.precision) and math.isnan(last.mean_precision)
    assert all(math.isnan(b) for b in out.precision) and out.worst_step is None
    assert math.isnan(rec.by_scope[()].min_precision) and math.isnan(rec.by_line[(last.file, last.line)].min_precision)
    assert rec.events[-2].precision is not None  # the steps on x are known
    (finding,) = lost
    assert finding.function == "add" and "2 calls and outputs" in finding.text and "ev.add(ct, 0.0, copy)" in finding.text
    assert "unknown" in rec.summary() and finding.text in rec.summary()
    data = rec.to_dict()
    assert data["outputs"][0]["precision"]["min"] == "unknown" and data["events"][-1]["precision"] == "unknown"
    assert "unknown" in rec.to_html()


def test_an_object_reloaded_in_place_finds_its_new_shadow(fgb, tmp_path):
    """An object rewritten outside any call (a load into it) is recognised by its new values, not by where it
    lives."""
    model = insight.ErrorModel(seed=7, key_switch=1e-3)
    with insight.noisy(model):
        with insight.record(precision=True) as rec:
            fresh = encrypt(fgb, inputs(16, 0.5)[0])
            rotated = q.Ciphertext(fgb.ctx)
            fgb.eval.left_rotate(fresh, 1, rotated)
            paths = [str(tmp_path / "fresh.ct"), str(tmp_path / "rotated.ct")]
            fresh.save(paths[0])
            rotated.save(paths[1])
            held = q.Ciphertext(fgb.ctx)
            for path in paths + paths[:1]:
                held.load(path)
                fgb.eval.add(held, 0.0, q.Ciphertext(fgb.ctx))
    rotation, *adds = rec.events
    fresh_bits = rayleigh_bits(math.hypot(model.std("encryption", fgb.ctx), model.std("encoding", fgb.ctx)))
    assert abs(adds[0].mean_precision - fresh_bits) < 1
    assert adds[1].mean_precision == pytest.approx(rotation.mean_precision, abs=1e-3)
    assert adds[2].mean_precision == pytest.approx(adds[0].mean_precision, abs=1e-3)


# Twins a call makes without an error of its own: the same values at all but one slot, or all negated.
TWINS = {
    "negated": lambda env, ev, a, b: ev.negate(a, b),
    "one slot apart": lambda env, ev, a, b: ev.add(a, q.Message(np.eye(1, N_SLOTS, 5)[0].astype(complex)), b),
}


@pytest.mark.parametrize("twin", TWINS)
def test_loads_into_one_object_find_the_shadow_of_what_they_loaded(fgb, tmp_path, twin):
    """Two loads into one object give it back the buffer it had before them, holding the other file's values:
    a value and its twin look the same at a few places, and only a hash of all of them tells them apart."""
    x = inputs(19, 0.5)[0]
    paths = [str(tmp_path / "a.ct"), str(tmp_path / "b.ct")]

    def program():
        a, b = encrypt(fgb, x), q.Ciphertext(fgb.ctx)
        TWINS[twin](fgb, fgb.eval, a, b)
        a.save(paths[0])
        b.save(paths[1])
        c, r = q.Ciphertext(fgb.ctx), q.Ciphertext(fgb.ctx)
        c.load(paths[0])
        fgb.eval.add(c, 0.0, r)
        c.load(paths[1])
        c.load(paths[1])
        fgb.eval.add(c, 0.25, r)
        return values(fgb, r)

    exact = program()
    with insight.noisy(insight.ErrorModel(seed=8)):
        with insight.record(precision=True) as rec:
            noisy = program()
    want = insight.precision(noisy, exact).min
    assert rec.events[-1].precision == pytest.approx(want, abs=1e-3)
    assert rec.outputs[0].precision.min == pytest.approx(want, abs=1e-3)


def test_precision_of_an_approximation_and_the_summary(fgb):
    def program():
        a = encrypt(fgb, inputs(14, 0.9)[0].real)
        r = q.Ciphertext(fgb.ctx)
        A.sigmoid(fgb.eval, a, r)
        return a, r, values(fgb, r)

    _, _, exact = program()
    with insight.noisy(insight.ErrorModel(seed=6)):
        with insight.record(precision=True) as rec:
            a, r, noisy = program()
    assert all(e.precision is not None for e in rec.events)
    # The scope's and its line's figure are those of the result it wrote, not of the temporaries (sigmoid
    # makes some after writing it, much less precise).
    want = insight.precision(noisy, exact).min
    scope = rec.by_scope[("sigmoid",)]
    assert scope.min_precision == pytest.approx(want, abs=0.01)
    assert min(e.precision for e in rec.events if e.scope == ("sigmoid",)) < want - 3
    (line, fig), = [(k, f) for k, f in rec.by_line.items() if f.counts.get("mult")]
    assert fig.min_precision == pytest.approx(want, abs=0.01)
    text = rec.summary()
    output = rec.outputs[0]
    assert f"lowest output {output.precision.min:.1f} bits" in text
    assert f"decrypt at test_insight_noise.py:{output.line}\n" in text
    assert "(lowest precision of results)" in text and "most bits lost on the way to it:" in text
    data = rec.to_dict()
    assert data["most_bits_lost"]["operation"] == rec.loss.operation
    assert data["outputs"][0]["precision"]["min"] == output.precision.min
    with insight.record() as plain:
        A.sigmoid(fgb.eval, a, r)
    assert "precision" not in plain.summary() and "min_precision" not in plain.to_dict()["by_scope"][0]


def test_precision_recording_needs_a_model(fgb):
    rec = insight.record(precision=True)
    with pytest.raises(ValueError, match="noisy"):
        rec.start()
    assert not rec.active
    with insight.record() as plain:
        chain(fgb)
    assert plain.counts


# --- bad input, precision() -----------------------------------------------------------------------------

@pytest.mark.parametrize("name, value", [
    ("scale_bits", -1), ("scale_bits", math.nan), ("bootstrap_bits", math.inf), ("encoding", -1e-9),
    ("encryption", math.nan), ("rescale", -math.inf), ("key_switch", -2), ("bootstrap", math.nan),
])
def test_bad_parameters_name_themselves(name, value):
    with pytest.raises(ValueError, match=name):
        insight.ErrorModel(**{name: value})


@pytest.mark.parametrize("name, value, error", [
    ("special_primes", 0, ValueError), ("special_primes", 65, ValueError), ("special_primes", 3.0, TypeError),
    ("special_primes", True, TypeError), ("digit_ratio", -0.5, ValueError), ("digit_ratio", math.inf, ValueError),
    ("mod_down", "floor", ValueError), ("mod_down", None, ValueError), ("scale_drift", 1.0, ValueError),
    ("scale_drift", math.nan, ValueError), ("scale_drift", "0", TypeError), ("decode_noise", 1, TypeError),
])
def test_bad_options_name_themselves(name, value, error):
    with pytest.raises(error, match=name):
        insight.ErrorModel(**{name: value})


@pytest.mark.parametrize("encryption, real_std", [
    (0.0, N / (8 * DELTA)),  # nothing in the imaginary parts: the decoder's floor
    (1e-5, math.sqrt(2) * 1e-5),  # as much again as the imaginary parts carry
], ids=["floor", "as the imaginary parts"])
def test_a_real_valued_decoder_adds_noise_to_what_is_taken_out(fgb, encryption, real_std):
    """decode_noise: each decryption or decoding into a message adds to the real parts a normal of deviation
    max(sigma of the imaginary parts, N/(8 Delta)); a decryption into a plaintext is not decoded yet."""
    x = inputs(22, 0.5)[0].real
    model = insight.ErrorModel(seed=4, encoding=0, encryption=encryption, decode_noise=True)
    enc = q.EnDecoder(fgb.ctx)
    with insight.noisy(model):
        a = encrypt(fgb, x)
        got = values(fgb, a)
        pt = q.Plaintext(fgb.ctx)
        fgb.dec.decrypt(a, fgb.sk, pt)
        kept = q.EnDecoder(fgb.ctx).decode(pt).to_numpy()
    plain = enc.decode(pt).to_numpy()  # outside the model: the plaintext's own values
    for e in (got - x, kept - x):
        assert abs(e.real.std() / real_std - 1) < 0.02
        assert np.array_equal(e.imag, (plain - x).imag)
    assert abs((plain - x).real.std() - encryption) <= 0.02 * encryption
    assert not insight.ErrorModel().decode_noise


def test_a_scale_drift_moves_the_values_per_level(fgb):
    """With every source silent, a drift multiplies a result by (1 + drift) per level its call consumed, and
    leaves calls that consume none alone."""
    silent = dict(encoding=0, encryption=0, rescale=0, key_switch=0, bootstrap=0)
    x = inputs(21, 0.5)[0]
    a = encrypt(fgb, x)
    with insight.noisy(insight.ErrorModel(scale_drift=2.0 ** -20, **silent)):
        one, two, none = (q.Ciphertext(fgb.ctx) for _ in range(3))
        fgb.eval.mult(a, 0.5, one)
        fgb.eval.mult(one, 0.5, two)
        fgb.eval.add(a, 1.0, none)
    f = 1 + 2.0 ** -20
    assert np.allclose(values(fgb, one), 0.5 * x * f, rtol=1e-13, atol=0)
    assert np.allclose(values(fgb, two), 0.25 * x * f * f, rtol=1e-13, atol=0)
    assert np.array_equal(values(fgb, none), values(fgb, encrypt(fgb, x)) + 1.0)


def test_bad_arguments_change_nothing(fgb):
    with pytest.raises(ValueError, match="seed"):
        insight.ErrorModel(seed=-1)
    with pytest.raises(TypeError):
        insight.noisy("model")
    with pytest.raises(TypeError):
        insight.noisy(insight.ErrorModel(), fgb.eval)
    with pytest.raises(ValueError, match="source"):
        insight.ErrorModel().std("rounding", fgb.ctx)
    exact = chain(fgb)
    assert np.array_equal(chain(fgb), exact)


def test_precision_of_values():
    # Absolute up to 1, relative above: 4 off by 2^-8 and 0.5 off by 2^-10 both have 10 bits.
    got = insight.precision([0.5 + 2 ** -10, 4.0 + 2 ** -8, 3.0, 2 ** 30 * (1 + 2 ** -20)],
                            [0.5, 4.0, 3.0, 2 ** 30])
    assert (got.min, got.median, got.max) == (10.0, 15.0, math.inf)
    assert got.mean == pytest.approx(-math.log2((2 * 2 ** -10 + 2 ** -20) / 4))
    # An exact scaling of values above 1 keeps every figure.
    x = np.array([1.0, 1.5, 2.0, 3.0])
    assert insight.precision(x * 2 ** 10 + 2 ** -10, x * 2 ** 10) == insight.precision(x + 2 ** -20, x)
    msg = q.Message([1 + 1j, 2])
    assert insight.precision(msg, np.array([1 + 1j, 2])).min == math.inf
    with pytest.raises(ValueError, match="shape"):
        insight.precision([1.0, 2.0], [1.0])
    with pytest.raises(ValueError, match="finite"):
        insight.precision([math.nan], [1.0])


# --- what a program keeps: loss, outputs, checks -----------------------------------------------------------

def test_exact_scalings_lose_no_bits(fgb):
    """Integer and exact constant products scale value and error alike; the step that lost bits is the one
    that added an error of its own."""
    x = inputs(30, 0.5)[0]
    with insight.noisy(insight.ErrorModel(seed=12, key_switch=1e-4)):
        with insight.record(precision=True) as rec:
            a, b = encrypt(fgb, x), q.Ciphertext(fgb.ctx)
            fgb.eval.left_rotate(a, 1, b)
            fgb.eval.integer_mult(b, 25614, b)
            fgb.eval.mult(b, 3.0, b)
            fgb.eval.negate(b, b)
            fgb.eval.i_mult(b, b)
    assert [e.name for e in rec.events] == ["left_rotate", "integer_mult", "mult", "negate", "i_mult"]
    assert rec.loss.operation == "left_rotate" and rec.loss.bits > 5
    assert rec.loss.before == pytest.approx(rec.events[0].precision + rec.loss.bits, abs=1e-3)


def test_the_loss_of_sign_is_a_step_that_adds_error(fgb):
    with insight.noisy(insight.ErrorModel(seed=13)):
        with insight.record(precision=True) as rec:
            r = q.Ciphertext(fgb.ctx)
            A.sign(fgb.eval, encrypt(fgb, np.full(N_SLOTS, 0.5)), r)
    loss = rec.loss
    assert 0 < loss.bits < 3
    step, = [e for e in rec.events if e.name == loss.operation and e.precision == pytest.approx(loss.after, abs=1e-6)]
    assert step.name != "integer_mult" and [o.kind for o in step.operands] != ["ciphertext", "constant"]


def decrypted(env, ct):
    return values(env, ct)


def via_plaintext(env, ct):
    pt = q.Plaintext(env.ctx)
    env.dec.decrypt(ct, env.sk, pt)
    return q.EnDecoder(env.ctx).decode(pt).to_numpy()


# How a program takes its values out, and how many outputs that makes.
TAKEN = [
    pytest.param(decrypted, 1, N_SLOTS, id="decrypt"),
    pytest.param(via_plaintext, 2, N_SLOTS, id="decrypt to a plaintext, decode"),
    pytest.param(decrypted, 1, 64, id="a message of 64 slots"),
]


@pytest.mark.parametrize("take, count, slots", TAKEN)
def test_an_output_has_the_precision_of_what_was_taken_out(fgb, take, count, slots):
    x = 7 * inputs(31)[0][:slots]  # values up to 7: the relative measure

    def program():
        a, r = encrypt(fgb, x), q.Ciphertext(fgb.ctx)
        fgb.eval.square(a, r)
        fgb.eval.left_rotate(r, 3, r)
        return take(fgb, r)

    exact = program()
    # Steps whose own errors are larger than the encryption's they carry, so that one of them is the worst.
    with insight.noisy(insight.ErrorModel(seed=14, rescale=1e-4, key_switch=1e-4)):
        with insight.record(precision=True) as rec:
            noisy = program()
    want = insight.precision(noisy, exact)
    assert len(rec.outputs) == count
    for out in rec.outputs:
        assert out.slots == slots and out.line is not None
        assert np.allclose(out.precision, want, atol=0.01)
        assert out.worst_step.operation in ("square", "left_rotate")


def test_an_output_names_the_worst_step_on_its_own_way(fgb):
    """Two independent values: the rotation that costs one many bits (the recording's worst step) is not the
    step that cost the other the most."""
    xs = inputs(32, 0.5)
    with insight.noisy(insight.ErrorModel(seed=15, key_switch=1e-4)):
        with insight.record(precision=True) as rec:
            a, b = encrypt(fgb, xs[0]), encrypt(fgb, xs[1])
            fgb.eval.left_rotate(a, 1, a)
            fgb.eval.bootstrap(b, b, True)
            fgb.eval.add(a, b, a)
            values(fgb, b)
            values(fgb, a)
    out_b, out_a = rec.outputs
    assert out_a.worst_step == rec.loss and rec.loss.operation == "left_rotate" and rec.loss.bits > 5
    assert out_b.worst_step.operation == "bootstrap" and out_b.worst_step.bits < rec.loss.bits - 3
    assert out_b.precision.min > out_a.precision.min + 5


@pytest.mark.parametrize("precision", [False, True], ids=["untracked", "tracked"])
def test_checks_allow_the_models_own_error(fgb, precision):
    """Encrypted values at the domain's edges leave it by their error alone; values outside by more are still
    named."""
    x = np.random.default_rng(33).uniform(-1, 1, N_SLOTS)
    x[:4] = [-1.0, 1.0, -1.0, 1.0]
    found = []
    for inside in (x, np.where(np.arange(N_SLOTS) == 5, 1.01, x)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with insight.noisy(insight.ErrorModel(seed=16)), insight.checks():
                with insight.record(precision=precision):
                    A.relu(fgb.eval, encrypt(fgb, inside), q.Ciphertext(fgb.ctx))
        found.append([w.message for w in caught if issubclass(w.category, insight.DomainWarning)])
    assert found[0] == []
    assert len(found[1]) == 1 and (found[1][0].outside, found[1][0].worst_index) == (1, 5)
    assert found[1][0].detail.startswith("relu: 1 of 32768 slots outside [-1, 1] (worst: slot 5")


@pytest.mark.parametrize("precision", [False, True], ids=["untracked", "tracked"])
def test_inverse_over_its_whole_range_stays_silent_under_the_model(fgb, precision):
    x = np.geomspace(1, 2**18, N_SLOTS)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with insight.noisy(insight.ErrorModel(seed=17)), insight.checks():
            with insight.record(precision=precision):
                A.inverse(fgb.eval, encrypt(fgb, x), q.Ciphertext(fgb.ctx))
    assert [w.message for w in caught if issubclass(w.category, insight.DomainWarning)] == []


def test_a_result_the_replay_cannot_make_is_unknown_where_it_is_used(fgb):
    """rot_sum's lists are not replayed: its result has no exact values, so a later call on it is unknown (and
    said so), not exact."""
    with insight.noisy(insight.ErrorModel(seed=5, key_switch=1e-4)):
        with insight.record(precision=True) as rec:
            a = encrypt(fgb, inputs(16, 0.5)[0])
            summed, added = q.Ciphertext(fgb.ctx), q.Ciphertext(fgb.ctx)
            fgb.eval.rot_sum([a, a], [1, 2], summed)
            fgb.eval.add(summed, a, added)
    summed, added = rec.events[-2:]
    assert summed.name == "rot_sum" and summed.precision is None  # not tracked: no replay
    assert added.name == "add" and math.isnan(added.precision)
    (finding,) = [f for f in rec.findings if f.kind == "precision_lost"]
    assert finding.function == "add" and "exact replay cannot run" in finding.text
