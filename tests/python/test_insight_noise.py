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


# Each source: what a call injects (noisy result minus the exact one, made outside the model) and the
# per-part standard deviation the model gives for it.
def encoding(env, model, xs):
    enc = q.EnDecoder(env.ctx)
    with insight.noisy(model):
        plains = [enc.encode(q.Message(x)) for x in xs]
    return [enc.decode(p).to_numpy() - x for p, x in zip(plains, xs)], model.std("encoding", env.ctx)


def encryption(env, model, xs, secret=False):
    with insight.noisy(model):
        cts = [encrypt(env, x, secret) for x in xs]
    std = math.hypot(model.std("encryption", env.ctx, secret_key=secret), model.std("encoding", env.ctx))
    return [values(env, c) - x for c, x in zip(cts, xs)], std


def one_call(op, std_of):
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
        return [n - e for n, e in zip(noisy, exact)], std_of(model, env.ctx, xs)
    return run


SOURCES = {
    "encoding": encoding,
    "public-key encryption": encryption,
    "secret-key encryption": lambda env, model, xs: encryption(env, model, xs, secret=True),
    "rescale (a constant product)": one_call(lambda ev, c, r: ev.mult(c, 0.5, r),
                                             lambda m, ctx, xs: m.std("rescale", ctx)),
    "key switch (a rotation)": one_call(lambda ev, c, r: ev.left_rotate(c, 3, r),
                                        lambda m, ctx, xs: m.std("key_switch", ctx)),
    "conjugation": one_call(lambda ev, c, r: ev.conjugate(c, r), lambda m, ctx, xs: m.std("key_switch", ctx)),
    "ciphertext product": one_call(lambda ev, c, r: ev.mult(c, c, r),
                                   lambda m, ctx, xs: math.hypot(m.std("rescale", ctx), m.std("key_switch", ctx))),
    "rescale itself": one_call(lambda ev, c, r: (ev.mult_without_rescale(c, 0.5, r), ev.rescale(r)),
                               lambda m, ctx, xs: m.std("rescale", ctx)),
    "a product's error carried by the next": one_call(
        lambda ev, c, r: (ev.mult(c, 0.5, r), ev.mult(r, 4.0, r)),
        lambda m, ctx, xs: m.std("rescale", ctx) * math.sqrt(4 ** 2 + 1)),
    "bootstrap": one_call(lambda ev, c, r: ev.bootstrap(c, r, True),
                          lambda m, ctx, xs: m.std("bootstrap", ctx) * max(np.abs(x).max() for x in xs)),
}


@pytest.mark.parametrize("source", [s for s in SOURCES if SOURCES[s] is not None])
def test_each_source_injects_its_formula(fgb, source):
    model = insight.ErrorModel(seed=11)
    xs = inputs(3, 0.5)
    errors, std = SOURCES[source](fgb, model, xs)
    e = np.concatenate(errors)
    assert e.size == 2 * N_SLOTS
    for part in (e.real, e.imag):
        assert abs(part.std() / std - 1) < 0.05
        assert abs(part.mean()) < 4 * std / math.sqrt(part.size)
    # Real and imaginary parts are drawn apart: their correlation is that of independent samples.
    assert abs(np.corrcoef(e.real, e.imag)[0, 1]) < 4 / math.sqrt(e.size)


def test_errors_of_successive_results_are_independent(fgb):
    """The draws of one result are independent of those of the next and of one another at any distance:
    the generator's state must not carry a pattern from one batch of draws to the next."""
    model = insight.ErrorModel(seed=12)
    errors, std = encryption(fgb, model, inputs(15, 0.5))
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
    errors, _ = one_call(op, lambda m, ctx, xs: 0.0)(fgb, insight.ErrorModel(seed=1), inputs(3, 0.5)[:1])
    assert not np.any(errors[0])


def test_an_override_replaces_the_formula_of_its_source(fgb):
    model = insight.ErrorModel(seed=2, key_switch=1e-3, rescale=0.0)
    errors, _ = SOURCES["ciphertext product"](fgb, model, inputs(4, 0.5))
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
    assert model.std("key_switch", ctx) == pytest.approx(part(rank * n * sigma ** 2 / 12 + (1 + h) / 12))
    assert model.std("bootstrap", ctx) == 2.0 ** -20
    assert insight.ErrorModel(scale_bits=30).std("rescale", ctx) == pytest.approx(part((1 + h) / 12) * 2 ** 10)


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
    own = math.hypot(model.std("rescale", ctx), model.std("key_switch", ctx))
    spread = np.sqrt(np.mean(np.abs(2 * x) ** 2))
    assert abs(mult.mean_precision - rayleigh_bits(math.hypot(enc * spread, own))) < 1
    b = model.std("bootstrap", ctx) * np.abs(x * x).max()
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
    with insight.noisy(insight.ErrorModel(seed=14)):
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
