"""Python conventions: copy, deepcopy and pickle, star import, version, integer arguments, NumPy arrays."""
import concurrent.futures
import copy
import decimal
import multiprocessing
import fractions
import inspect
import pathlib
import pickle
import re

import numpy as np
import pytest

import qeltasim as q

P = q.ParameterPreset
ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def world():
    """A bootstrap-ready FTb context (16384 values), its secret key and an evaluator with the common keys."""
    return keyed(q.make_context(P.FTb))


def keyed(ctx, sk=None):
    q.make_bootstrappable(ctx)
    sk = sk or q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_common_keys()
    return ctx, sk, q.HomEvaluator(ctx, gen.keypack)


def file_bytes(obj, tmp_path):
    path = tmp_path / "obj.bin"
    (q.save_context_to_file(obj, str(path)) if isinstance(obj, q.Context) else obj.save(str(path)))
    return path.read_bytes()


def state(obj, tmp_path):
    """Everything an object holds, as far as Python can see it: its file, byte for byte, and the rest."""
    if isinstance(obj, (q.ParameterPreset, q.DeviceType)):
        return int(obj)
    if isinstance(obj, q.Context):
        return file_bytes(obj, tmp_path), obj.is_bootstrap_ready, obj.get_parameter_name
    if isinstance(obj, q.Message):
        return file_bytes(obj, tmp_path)
    if isinstance(obj, q.SecretKey):
        return file_bytes(obj, tmp_path)
    if isinstance(obj, q.Iphertext):  # no file: travels in the ciphertext's, its values seen through relinearize
        return obj.level, obj.log_slots, obj.rescale_counter, len(obj)
    return file_bytes(obj, tmp_path), obj.device_type


def made(world, kind):
    ctx, sk, ev = world
    if kind == "Message":
        return q.Message([1.5, -2j, float("nan"), -0.0])
    if kind == "Plaintext":
        pt = q.EnDecoder(ctx).encode(q.Message([0.25, 3 + 1j]), 2)
        pt.to_device()
        return pt
    if kind in ("Ciphertext", "Iphertext"):
        ct = q.Ciphertext(ctx)
        q.Encryptor(ctx).encrypt(q.Message([0.5, -0.75, 1j, 2.0]), sk, ct)
        ev.mult_without_rescale(ct, ct, ct)
        ct.rescale_counter, ct.log_slots = -1, 1
        if kind == "Ciphertext":
            ct.to_device()
            return ct
        it = q.Iphertext(ctx)
        ev.tensor(ct, ct, it)
        return it
    if kind == "SecretKey":
        return sk
    if kind == "Context":
        return ctx
    return {"ParameterPreset": P.FGb, "DeviceType": q.DeviceType.GPU}[kind]


def through_pickle(obj):
    return pickle.loads(pickle.dumps(obj))


KINDS = ["Message", "Plaintext", "Ciphertext", "Iphertext", "SecretKey", "Context", "ParameterPreset", "DeviceType"]
WAYS = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": through_pickle}


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("kind", KINDS)
def test_round_trips_keep_every_field(world, tmp_path, kind, way):
    obj = made(world, kind)
    again = WAYS[way](obj)
    assert type(again) is type(obj)
    assert state(again, tmp_path) == state(obj, tmp_path)
    if kind == "Iphertext":  # its values, through the product they make
        ctx, _, ev = world
        a, b = q.Ciphertext(ctx), q.Ciphertext(ctx)
        ev.relinearize(obj, a)
        ev.relinearize(again, b)
        assert state(a, tmp_path) == state(b, tmp_path)
    if kind == "Context":
        # A context is a shared handle: a copy is the same one; a pickle brings an equal one.
        assert (again is obj) == (way != "pickle")
    elif kind not in ("ParameterPreset", "DeviceType"):
        assert again is not obj


PROTOCOLS = list(range(pickle.HIGHEST_PROTOCOL + 1))


def unpicklable(world, kind):
    """An object that has no pickle, and the name the interpreter's refusal gives it."""
    import qeltasim.insight as qi

    ctx, sk, ev = world
    wrappers = {"ErrorModel": qi.ErrorModel, "Noisy": lambda: qi.noisy(qi.ErrorModel()), "Recording": qi.record,
                "Checks": qi.checks}
    if kind in wrappers:
        return wrappers[kind](), kind
    if kind.startswith("native "):
        obj = wrappers[kind.split()[1]]()._native
        return obj, f"{type(obj).__module__}.{type(obj).__qualname__}"
    gen = q.KeyGenerator(ctx, sk)
    obj = {"HomEvaluator": lambda: ev, "KeyPack": lambda: gen.keypack, "KeyGenerator": lambda: gen,
           "Encryptor": lambda: q.Encryptor(ctx), "Decryptor": lambda: q.Decryptor(ctx),
           "EnDecoder": lambda: q.EnDecoder(ctx)}[kind]()
    return obj, f"qeltasim.{kind}"


UNPICKLABLE = ["HomEvaluator", "KeyPack", "KeyGenerator", "Encryptor", "Decryptor", "EnDecoder", "ErrorModel", "Noisy",
               "Recording", "Checks", "native ErrorModel", "native Noisy", "native Recording", "native Checks"]


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("kind", KINDS + UNPICKLABLE)
def test_every_class_pickles_or_refuses_with_every_protocol(world, tmp_path, kind, protocol):
    # Protocols 0 and 1 used to abort the interpreter for the classes without a pickle.
    if kind in KINDS:
        obj = made(world, kind)
        again = pickle.loads(pickle.dumps(obj, protocol))
        assert type(again) is type(obj) and state(again, tmp_path) == state(obj, tmp_path)
        return
    obj, name = unpicklable(world, kind)
    with pytest.raises(TypeError) as err:
        pickle.dumps(obj, protocol)
    assert str(err.value) == f"cannot pickle {name!r} object"


@pytest.mark.parametrize("kind", UNPICKLABLE)
def test_objects_without_a_pickle_refuse_every_way_to_one(world, kind):
    obj, name = unpicklable(world, kind)
    text = f"cannot pickle {name!r} object"
    ways = [obj.__reduce__, lambda: copy.deepcopy(obj)] + [lambda p=p: obj.__reduce_ex__(p) for p in PROTOCOLS]
    for way in ways:
        with pytest.raises(TypeError) as err:
            way()
        assert str(err.value) == text
    # What copyreg calls for protocols 0 and 1, pybind11's base, has no C++ type to make.
    for base in type(obj).__mro__[1:-1]:
        for make in (base, type("Derived", (base,), {})):
            with pytest.raises(TypeError) as err:
                make()
            assert str(err.value) == f"cannot create {make.__name__!r} instances"
            with pytest.raises(TypeError):
                make(obj)


def test_insight_objects_keep_their_shallow_copy(world):
    import qeltasim.insight as qi

    rec = qi.record()
    twin = copy.copy(rec)
    assert type(twin) is type(rec) and twin._native is rec._native


class TaggedMessage(q.Message):
    pass


class TaggedPlaintext(q.Plaintext):
    pass


class TaggedCiphertext(q.Ciphertext):
    __slots__ = ("note", "me")


class TaggedIphertext(q.Iphertext):
    pass


class TaggedSecretKey(q.SecretKey):
    pass


def tagged(world, kind, obj, tmp_path):
    """`obj` as an instance of its Tagged subclass, with attributes of its own and a cycle through itself."""
    ctx, _, ev = world
    cls = globals()["Tagged" + kind]
    path = str(tmp_path / "original.bin")
    if kind == "Message":
        sub = cls()
    elif kind == "SecretKey":
        obj.save(path)
        sub = cls(ctx, path)
    else:
        sub = cls(ctx)
    if kind == "Iphertext":
        ct = made(world, "Ciphertext")
        ct.to_host()
        ev.tensor(ct, ct, sub)
        ev.tensor(ct, ct, obj)
    elif kind != "SecretKey":
        obj.save(path)
        sub.load(path)
        if kind != "Message" and obj.device_type == q.DeviceType.GPU:
            sub.to_device()
    if kind == "Ciphertext":
        sub.note = "slot"
    else:
        sub.tag = [1, 2]
    sub.me = sub
    return sub


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("kind", ["Message", "Plaintext", "Ciphertext", "Iphertext", "SecretKey"])
def test_subclass_instances_copy_and_pickle_as_themselves(world, tmp_path, kind, way):
    obj = made(world, kind)
    sub = tagged(world, kind, obj, tmp_path)
    again = WAYS[way](sub)
    assert type(again) is type(sub) and state(again, tmp_path) == state(obj, tmp_path)
    own = "note" if kind == "Ciphertext" else "tag"
    assert getattr(again, own) == getattr(sub, own)
    if way == "copy":  # shallow: the same attribute objects
        assert getattr(again, own) is getattr(sub, own) and again.me is sub
    else:
        assert again.me is again and (kind == "Ciphertext" or again.tag is not sub.tag)


class TaggedEvaluator(q.HomEvaluator):
    pass


class ReducingEncryptor(q.Encryptor):
    def __reduce__(self):
        return (str, ("reduced",))


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_subclasses_of_classes_without_a_pickle(world, protocol):
    ctx, _, ev = world
    sub = TaggedEvaluator(ctx, q.KeyGenerator(ctx, world[1]).keypack)
    for way in (lambda: pickle.dumps(sub, protocol), lambda: copy.copy(sub), lambda: copy.deepcopy(sub)):
        with pytest.raises(TypeError) as err:
            way()
        assert str(err.value) == "cannot pickle 'TaggedEvaluator' object"
    assert pickle.loads(pickle.dumps(ReducingEncryptor(ctx), protocol)) == "reduced"


@pytest.mark.parametrize("way", ["copy", "deepcopy"])
def test_copies_are_independent(world, way):
    ctx = world[0]
    msg, ct = q.Message([1.0, 2.0]), q.Ciphertext(ctx, 3)
    msg2, ct2 = WAYS[way](msg), WAYS[way](ct)
    msg2[0] = 9
    ct2.rescale_counter = 5
    ct2.to_device()
    assert msg[0] == 1 and ct.rescale_counter == 0 and ct.device_type == q.DeviceType.CPU


def context_of(obj):
    """The Python object of an object's context (pybind11 hands out one per context)."""
    return obj.__reduce__()[1][0]


def test_objects_pickled_together_share_one_context(world):
    ctx = world[0]
    objs = [q.Ciphertext(ctx), q.Plaintext(ctx), q.Iphertext(ctx), q.SecretKey(ctx), q.Ciphertext(ctx)]
    data = pickle.dumps(objs)
    assert b"eval" not in data  # the restoring functions by name
    back = pickle.loads(data)
    restored = context_of(back[0])  # kept alive, so the same context comes back as the same object
    assert all(context_of(o) is restored for o in back)
    assert restored is not ctx and restored.is_bootstrap_ready and restored.get_parameter_name == "FTb"
    # One context as before: switching bootstrapping on is seen by every object.
    plain = q.make_context(P.FTb)
    a, b = pickle.loads(pickle.dumps([q.Ciphertext(plain), q.Ciphertext(plain)]))
    assert not context_of(a).is_bootstrap_ready
    q.make_bootstrappable(context_of(a))
    assert context_of(b).is_bootstrap_ready


def test_pickled_objects_work_in_the_evaluator(world, tmp_path):
    ctx, sk, ev = world
    ct = made(world, "Ciphertext")
    ct.to_host()
    ct.rescale_counter = 0
    ctx2, ct2, sk2 = pickle.loads(pickle.dumps((ctx, ct, sk)))
    res, res2 = q.Ciphertext(ctx), q.Ciphertext(ctx2)
    ev.bootstrap(ct, res)
    keyed(ctx2, sk2)[2].bootstrap(ct2, res2)
    assert state(res2, tmp_path) == state(res, tmp_path)
    out = q.Message()
    q.Decryptor(ctx2).decrypt(res2, sk2, out)
    assert len(out) == 2


def test_objects_travel_to_a_fresh_worker_process(world, tmp_path):
    ctx = world[0]
    ct = made(world, "Ciphertext")
    spawn = multiprocessing.get_context("spawn")  # a new interpreter, which finds the restoring functions by name
    with concurrent.futures.ProcessPoolExecutor(max_workers=1, mp_context=spawn) as pool:
        back, size = pool.submit(copy.copy, ct).result(), pool.submit(len, ct).result()
    assert state(back, tmp_path) == state(ct, tmp_path) and size == len(ct) == 2
    assert context_of(back).is_bootstrap_ready and context_of(back) is not ctx


@pytest.mark.parametrize(
    ("restore", "args"),
    [
        ("_ciphertext_from_pickle", lambda ctx: (ctx, b"\0" * 10, q.DeviceType.CPU)),
        ("_plaintext_from_pickle", lambda ctx: (q.make_context(P.SD3), pickle_file(ctx), q.DeviceType.CPU)),
        ("_secret_key_from_pickle", lambda ctx: (ctx, b"")),
        ("_message_from_pickle", lambda ctx: (b"\x05\0\0\0\0\0\0\0",)),
        ("_context_from_pickle", lambda ctx: (b"\x01\0", False)),
    ],
)
def test_damaged_pickles_raise_the_loaders_errors(world, restore, args):
    with pytest.raises(RuntimeError):
        getattr(q, restore)(*args(world[0]))


def pickle_file(ctx):
    return q.Plaintext(ctx).__reduce__()[1][1]


@pytest.mark.parametrize("kind", ["Message", "Plaintext", "Ciphertext", "Iphertext", "SecretKey", "Context"])
def test_pickles_are_the_file_form_made_in_memory(world, tmp_path, monkeypatch, kind):
    obj = made(world, kind)
    expected = state(obj, tmp_path)
    if kind != "Iphertext":  # no file of its own
        payload = next(arg for arg in obj.__reduce__()[1] if isinstance(arg, bytes))
        assert payload == file_bytes(obj, tmp_path)
    # A temporary directory that does not exist: a pickle that needed one would fail.
    monkeypatch.setenv("TMPDIR", str(tmp_path / "missing"))
    assert state(through_pickle(obj), tmp_path) == expected


def test_star_import_leaves_the_standard_math_alone():
    import math

    names = {}
    exec("import math\nfrom qeltasim import *", names)
    assert names["math"] is math
    public = {n for n in vars(q) if not n.startswith("_") and inspect.ismodule(getattr(q, n)) is False}
    assert set(q.__all__) == public and "math" not in q.__all__
    assert all(n in names for n in q.__all__)


def test_version_is_the_package_version():
    version = re.search(r'^version = "(.*)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    assert q.__version__ == version == "0.1.0"


NOT_INTEGERS = [np.float32(2.5), np.float64(2.0), np.float16(1.0), np.complex64(2), True, np.True_,
                fractions.Fraction(5, 2), decimal.Decimal(2), 2.0]


@pytest.mark.parametrize("value", NOT_INTEGERS, ids=repr)
@pytest.mark.parametrize(
    "call",
    [
        lambda w, v: q.Message(v),
        lambda w, v: q.Message(v, 1j),
        lambda w, v: q.Message(3)[v],
        lambda w, v: q.Ciphertext(w[0], v),
        lambda w, v: setattr(q.Ciphertext(w[0]), "rescale_counter", v),
        lambda w, v: q.KeyGenerator(w[0], w[1]).gen_left_rot_key(v),
        lambda w, v: w[2].integer_mult(q.Ciphertext(w[0]), v, q.Ciphertext(w[0])),
        lambda w, v: q.math.approx.sign(w[2], q.Ciphertext(w[0]), q.Ciphertext(w[0]), numiter_g=v),
    ],
    ids=["Message", "Message-initial", "getitem", "Ciphertext", "rescale_counter", "rot_key", "integer_mult",
         "sign"],
)
def test_integer_parameters_refuse_other_numbers(world, call, value):
    with pytest.raises(TypeError):
        call(world, value)


@pytest.mark.parametrize("value", [2, np.int64(2), np.uint8(2), np.array(2), P.FGb], ids=repr)
def test_integer_parameters_take_integers_and_their_kin(value):
    assert len(q.Message(value)) == 2 ** int(value)
    assert q.Message([5, 6, 7, 8])[value] == [5, 6, 7, 8][int(value)]


def test_integer_range_is_still_checked():
    with pytest.raises(TypeError):
        q.Message(-1)
    with pytest.raises(TypeError):
        q.Message(3)[2**31]
    ct = q.Ciphertext(q.make_context(P.SD3))
    ct.rescale_counter = -(2**31)
    assert ct.rescale_counter == -(2**31)


def test_numpy_arrays_of_messages():
    msg = q.Message([1.5, -2j, 3.0, float("inf")])
    arr = np.asarray(msg)
    assert arr.dtype == np.complex128 and arr.tolist() == msg.to_numpy().tolist()
    arr[0] = 7
    assert msg[0] == 1.5  # a copy, as to_numpy gives
    assert np.array(q.Message([1.0, 2.0]), dtype=np.complex64).tolist() == [1.0, 2.0]
    assert np.asarray(q.Message()).shape == (0,)
    with pytest.raises(ValueError):
        np.asarray(msg, copy=False)  # the slots are never viewed in place


def all_docstrings():
    for holder in (q, q.math.approx, q.math.sort):
        for name, obj in vars(holder).items():
            yield name, getattr(obj, "__doc__", None)
            if isinstance(obj, type):
                for member, value in vars(obj).items():
                    doc = value.fget.__doc__ if isinstance(value, property) else getattr(value, "__doc__", None)
                    yield f"{name}.{member}", doc


def test_signatures_name_python_classes():
    cpp = {name: doc for name, doc in all_docstrings() if doc and "Qelta::" in doc}
    assert cpp == {}
    assert q.make_context.__doc__.splitlines()[0] == "make_context(preset: qeltasim.ParameterPreset) -> qeltasim.Context"
    with pytest.raises(TypeError, match=re.escape("(preset: qeltasim.ParameterPreset) -> qeltasim.Context")):
        q.make_context(0)
