"""Hostile use of the whole Python surface: arguments that do not convert, extreme integers, objects in
states no ordinary call produces, bad paths, key files changed between loads, objects that outlive the
other holders of their context, iterators that outlive their message, and the inputs the loader fuzzers
once found faults with. Nothing may crash, and every refusal is the documented one.

The argument table is built from the bindings' own signatures, so every overload of every function,
method, constructor and property setter is in it, including those registered after this file was written.
"""
import contextlib
import copy
import gc
import os
import pathlib
import pickle
import re
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

import qeltasim as q

P = q.ParameterPreset

# --- the signatures of the Python surface --------------------------------------------------------------------

CLASSES = {name: obj for name, obj in vars(q).items() if isinstance(obj, type) and name not in ("ParameterPreset",
                                                                                                 "DeviceType")}
MODULES = {"qeltasim": q, "qeltasim.math.approx": q.math.approx, "qeltasim.math.sort": q.math.sort}
DUNDERS = ("__init__", "__len__", "__getitem__", "__setitem__", "__iter__", "__repr__")

# Integer parameters are unsigned 64-bit unless named here (element indices, rescale counters, sort sizes).
SIGNED_32 = {"idx", "n", "rescale_counter", "de_iter_num"}
# Counts of iterations or summands: a huge one asks for a long run, which is not a fault, so they get
# only the values that must not convert.
COUNTS = {"num_iter", "numiter_g", "numiter_f", "de_iter_num", "domain_extension_order", "num_summation",
          "log_range"}


def split_top(text):
    """Splits "a: x, b: list[y, z] = 1" at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


class Param:
    def __init__(self, text, owner):
        name, _, rest = text.partition(":")
        self.name = name.strip()
        annotation, _, default = rest.partition(" = ")
        self.annotation = annotation.strip()
        self.has_default = bool(default)
        self.optional = "None" in [a.strip() for a in self.annotation.split("|")]
        self.width = "i32" if self.name in SIGNED_32 or (self.name == "arg1" and owner == "rescale_counter") else "u64"

    @property
    def kind(self):
        a = self.annotation
        if "numpy" in a or a in ("object", "typing.Any"):
            return "any"  # a Python object the binding inspects itself (and refuses with its own TypeError)
        if a.startswith(("list[", "collections.abc.Sequence[")):
            return "list"
        for cls in re.findall(r"(?:qeltasim\.|Qelta::)(\w+)", a):
            return {"ContextContent": "Context"}.get(cls, cls)
        for token, kind in (("SupportsComplex", "complex"), ("SupportsFloat", "float"), ("SupportsInt", "int")):
            if token in a:
                return kind
        return a.split("|")[0].strip()  # bool, str, slice

    @property
    def inner(self):
        return Param("x: " + self.annotation[self.annotation.index("[") + 1:-1], None)


class Overload:
    def __init__(self, line, owner):
        match = re.match(r"^(?:\d+\. )?(\w*)\((.*)\) -> (.+)$", line)
        params = [Param(p, owner) for p in split_top(match.group(2)) if p != "*args" and p != "**kwargs"]
        if params and params[0].name in ("self", "arg0"):
            params = params[1:]  # the bound object
        self.params = params


def overloads(func, owner=None):
    lines = [ln for ln in (func.__doc__ or "").splitlines() if re.match(r"^(?:\d+\. )?\w*\(.*\) -> ", ln)]
    if len(lines) > 1 and "*args" in lines[0]:
        lines = lines[1:]
    return [Overload(ln, owner) for ln in lines]


def surface():
    """(label, where, name, how) for every callable: how is 'call', 'init' or 'set'."""
    for label, module in MODULES.items():
        for name, obj in sorted(vars(module).items()):
            if callable(obj) and not isinstance(obj, type) and not name.startswith("_"):
                yield f"{label}.{name}", module, name, "call"
    for cname, cls in sorted(CLASSES.items()):
        for name, obj in sorted(vars(cls).items()):
            if cname == "Context" and name == "__init__":
                continue  # no constructor at all: covered below
            if isinstance(obj, property):
                if obj.fset is not None:
                    yield f"{cname}.{name}=", cls, name, "set"
            elif (not name.startswith("_") or name in DUNDERS) and callable(getattr(cls, name)):
                yield f"{cname}.{name}", cls, name, "init" if name == "__init__" else "call"


def signatures(where, name, how):
    if how == "set":
        return overloads(getattr(where, name).fset, name)
    return overloads(getattr(where, name))


# --- a world of valid objects --------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def key_dirs(tmp_path_factory):
    """Saved common keys of SD3 and of a bootstrap-ready FGb."""
    dirs = {}
    for preset in (P.SD3, P.FGb):
        ctx = q.make_context(preset)
        if preset == P.FGb:
            q.make_bootstrappable(ctx)
        dirs[preset] = tmp_path_factory.mktemp(f"hostile_keys_{preset.name}")
        gen = q.KeyGenerator(ctx, q.SecretKey(ctx))
        gen.gen_common_keys()
        gen.save(str(dirs[preset]))
    return dirs


@pytest.fixture(scope="module")
def key_dir(key_dirs):
    return key_dirs[P.SD3]


class World:
    """Fresh objects of every class over one new context, for one test: SD3, or a bootstrap-ready FGb for
    what needs bootstrapping to get anywhere. The key pack reads a shared, saved directory."""

    def __init__(self, key_dir, tmp_path, preset=P.SD3):
        self.ctx = q.make_context(preset)
        if preset == P.FGb:
            q.make_bootstrappable(self.ctx)
        self.full = q.get_log_full_slots(self.ctx)
        # Another context whose objects have other value lengths than this one's.
        self.other_ctx = q.make_context(P.FTa if preset == P.SD3 else P.SD3)
        self.tmp = tmp_path
        self.key_dir = str(key_dir)
        self.sk = q.SecretKey(self.ctx)
        self.pack = q.KeyPack(self.ctx, self.key_dir)

    def valid(self, param):
        kind = param.kind
        simple = {"int": 1, "float": 0.5, "complex": 1 + 1j, "bool": True, "slice": slice(0, 2), "any": [1, 2j],
                  "str": str(self.tmp / "file.bin")}
        if kind in simple:
            return simple[kind]
        if kind == "list":
            return [self.valid(param.inner)]
        return self.make(kind)

    def make(self, cls):
        ctx = self.ctx
        makers = {
            "Context": lambda: ctx,
            "Message": lambda: q.Message(2, 1 - 2j),
            "Plaintext": lambda: q.Plaintext(ctx),
            "Ciphertext": lambda: q.Ciphertext(ctx),
            "Iphertext": lambda: q.Iphertext(ctx),
            "SecretKey": lambda: self.sk,
            "KeyPack": lambda: self.pack,
            "KeyGenerator": lambda: q.KeyGenerator(ctx, self.sk),
            "ParameterPreset": lambda: P.SD3,
            "DeviceType": lambda: q.DeviceType.CPU,
        }
        if cls in makers:
            return makers[cls]()
        if cls == "HomEvaluator":
            return q.HomEvaluator(ctx, self.pack)
        return CLASSES[cls](ctx)  # Encryptor, Decryptor, EnDecoder

    def target(self, where, how):
        """The object a method is called on (a fresh one of its class), or the module."""
        return where if how == "call" and not isinstance(where, type) else self.make(where.__name__)


@pytest.fixture
def world(key_dir, tmp_path):
    return World(key_dir, tmp_path)


@pytest.fixture
def boot_world(key_dirs, tmp_path):
    return World(key_dirs[P.FGb], tmp_path, P.FGb)


# --- which arguments convert ---------------------------------------------------------------------------------

INT_RANGE = {"u64": (0, 2**64 - 1), "i32": (-2**31, 2**31 - 1)}


def converts(param, value):
    """Whether the binding layer accepts `value` for `param` (the rules of its standard casters)."""
    kind = param.kind
    if kind == "any":
        return True
    if kind == "bool":  # the bool caster takes None as False and asks anything numeric for its truth
        return value is None or type(value) in (bool, int, float, complex)
    if value is None:
        return param.optional
    if kind == "int":
        lo, hi = INT_RANGE[param.width]
        return type(value) is int and lo <= value <= hi
    if kind == "float":
        return type(value) in (int, float)
    if kind == "complex":
        return type(value) in (int, float, complex)
    if kind == "str":
        return type(value) in (str, bytes)
    if kind == "slice":
        return type(value) is slice
    if kind == "list":
        return type(value) in (list, tuple) and all(converts(param.inner, v) for v in value)
    return type(value).__name__ == kind


def accepted(sigs, args):
    """The overloads that take `args`."""
    return [o for o in sigs if len(o.params) >= len(args) and all(p.has_default for p in o.params[len(args):])
            and all(converts(p, a) for p, a in zip(o.params, args))]


def refusals(overloads):
    """What a call taken by these overloads may raise: the documented kinds, and TypeError from an overload
    that inspects a Python object itself."""
    kinds = (ValueError, RuntimeError, IndexError, OverflowError)
    return kinds + (TypeError,) if any(p.kind == "any" for o in overloads for p in o.params) else kinds


def hostile_values(world, param):
    """Values that must not convert, and in-range extremes that must convert and then not crash."""
    values = [None, object(), str(world.tmp / "x"), 1.5, 1j, -1, 2**64, [None], [], world.make("Message"),
              world.make("Iphertext"), world.ctx, world.pack]
    if param.kind == "int" and param.name not in COUNTS:
        lo, hi = INT_RANGE[param.width]
        values += [lo, hi, hi // 2 + 1, -1]
    if param.kind == "float":
        values += [float("nan"), float("inf"), -0.0]
    return values


def invoke(world, where, name, how, args):
    target = world.target(where, how)
    if how == "init":
        return where(*args)
    if how == "set":
        return setattr(target, name, *args)
    return getattr(target, name)(*args)


CASES = [pytest.param(where, name, how, i, k, id=f"{label}#{i + 1}:{p.name}")
         for label, where, name, how in surface()
         for i, o in enumerate(signatures(where, name, how))
         for k, p in enumerate(o.params)]


@pytest.mark.parametrize(("where", "name", "how", "overload", "position"), CASES)
def test_every_parameter_refuses_what_does_not_convert(world, where, name, how, overload, position):
    sigs = signatures(where, name, how)
    params = sigs[overload].params
    required = sum(not p.has_default for p in params)
    for value in hostile_values(world, params[position]):
        args = [world.valid(p) for p in params[:max(required, position + 1)]]
        args[position] = value
        taken = accepted(sigs, args)
        if taken:
            # It converts: the library decides. A refusal is one of the documented kinds; nothing crashes.
            try:
                invoke(world, where, name, how, args)
            except refusals(taken):
                pass
        else:
            with pytest.raises(TypeError, match="incompatible"):
                invoke(world, where, name, how, args)
        for arg in args:  # every object still answers
            repr(arg)


def test_the_table_covers_the_surface():
    labels = {label for label, *_ in surface()}
    for expected in ("qeltasim.make_context_from_file", "Message.__setitem__", "Ciphertext.rescale_counter=",
                     "KeyPack.load_left_rot_key", "Encryptor.encrypt", "qeltasim.math.sort.sort"):
        assert expected in labels
    assert all(signatures(where, name, how) for _, where, name, how in surface())


def test_context_has_no_constructor():
    with pytest.raises(TypeError):
        q.Context()


@pytest.mark.parametrize("value", [13, 15, 99, 2**32 - 1])
def test_enumeration_values_outside_the_presets_are_refused(value):
    preset = P(value)
    with pytest.raises(ValueError) as err:
        q.make_context(preset)
    assert str(err.value) in ("Need to specify some parameters in order to use CUSTOM parameters.",
                              "The input parameter preset is not yet supported.")


@pytest.mark.parametrize("value", [-1, 2**32, 1.0, None])
def test_enumeration_values_that_do_not_convert(value):
    with pytest.raises(TypeError):
        P(value)


# --- objects in states no ordinary call produces -------------------------------------------------------------

CT_LEVEL, CT_COUNT = 97, 105  # offsets in a ciphertext file
PT_LEVEL, PT_COUNT = 81, 89  # and in a plaintext file


def reloaded(world, obj, edit):
    """A copy of `obj` through its file, with the bytes edited on the way."""
    path = world.tmp / "state.bin"
    obj.save(str(path))
    path.write_bytes(edit(path.read_bytes()))
    copy = type(obj)(obj) if not isinstance(obj, q.Message) else q.Message()
    copy.load(str(path))
    return copy


def with_count(offset, n):
    return lambda data: data[:offset] + struct.pack("<Q", n) + data[offset + 8:offset + 8 + 16 * n]


def with_u64(offset, value):
    return lambda data: data[:offset] + struct.pack("<Q", value) + data[offset + 8:]


def set_attr(obj, **attrs):
    for name, value in attrs.items():
        setattr(obj, name, value)
    return obj


def on_gpu(obj):
    obj.to_device()
    return obj


STATES = {
    "Ciphertext": {
        "four values": lambda w: reloaded(w, q.Ciphertext(w.ctx), with_count(CT_COUNT, 4)),
        "no values": lambda w: reloaded(w, q.Ciphertext(w.ctx), with_count(CT_COUNT, 0)),
        "log_slots 63": lambda w: set_attr(q.Ciphertext(w.ctx), log_slots=63),
        "log_slots one above full": lambda w: set_attr(q.Ciphertext(w.ctx), log_slots=w.full + 1),
        "level 0": lambda w: reloaded(w, q.Ciphertext(w.ctx), with_u64(CT_LEVEL, 0)),
        "level 2^64-1": lambda w: reloaded(w, q.Ciphertext(w.ctx), with_u64(CT_LEVEL, 2**64 - 1)),
        "on GPU": lambda w: on_gpu(q.Ciphertext(w.ctx)),
        "rescale counter 2^31-1": lambda w: set_attr(q.Ciphertext(w.ctx), rescale_counter=2**31 - 1),
        "rescale counter -2^31": lambda w: set_attr(q.Ciphertext(w.ctx), rescale_counter=-2**31),
        "another context": lambda w: set_attr(q.Ciphertext(w.other_ctx), log_slots=w.full),
    },
    "Plaintext": {
        "four values": lambda w: reloaded(w, q.Plaintext(w.ctx), with_count(PT_COUNT, 4)),
        "no values": lambda w: reloaded(w, q.Plaintext(w.ctx), with_count(PT_COUNT, 0)),
        "log_slots 63": lambda w: set_attr(q.Plaintext(w.ctx), log_slots=63),
        "level 0": lambda w: reloaded(w, q.Plaintext(w.ctx), with_u64(PT_LEVEL, 0)),
        "on GPU": lambda w: on_gpu(q.Plaintext(w.ctx)),
        "another context": lambda w: set_attr(q.Plaintext(w.other_ctx), log_slots=w.full),
    },
    "Iphertext": {
        "rescale counter 2^31-1": lambda w: set_attr(q.Iphertext(w.ctx), rescale_counter=2**31 - 1),
        "another context": lambda w: q.Iphertext(w.other_ctx, w.full),
    },
    "Message": {
        "empty": lambda w: q.Message(),
        "three values": lambda w: reloaded(w, q.Message(2), with_count(0, 3)),
        "one value": lambda w: q.Message(0, -1j),
        "4096 values": lambda w: q.Message(12, 0.5),
    },
    "KeyPack": {
        "no key directory": lambda w: q.KeyPack(w.ctx),
        "keys of another preset": lambda w: q.KeyPack(w.other_ctx, w.key_dir),
    },
    "SecretKey": {"another context": lambda w: q.SecretKey(w.other_ctx)},
    "Context": {"another preset": lambda w: w.other_ctx},
    "HomEvaluator": {
        "no keys": lambda w: q.HomEvaluator(w.ctx, q.KeyPack(w.ctx)),
        "another context": lambda w: q.HomEvaluator(w.other_ctx, q.KeyPack(w.other_ctx)),
    },
}

STATE_CASES = [pytest.param(where, name, how, i, k, id=f"{label}#{i + 1}:{p.name}")
               for label, where, name, how in surface()
               for i, o in enumerate(signatures(where, name, how))
               for k, p in enumerate(o.params) if p.kind in STATES]


def needs_bootstrapping(where, name):
    return where in (q.math.approx, q.math.sort) or (where is q.HomEvaluator and name.startswith("bootstrap"))


@pytest.mark.parametrize(("where", "name", "how", "overload", "position"), STATE_CASES)
def test_every_operation_survives_objects_in_odd_states(request, where, name, how, overload, position):
    world = request.getfixturevalue("boot_world" if needs_bootstrapping(where, name) else "world")
    params = signatures(where, name, how)[overload].params
    required = sum(not p.has_default for p in params)
    for state, make in STATES[params[position].kind].items():
        args = [world.valid(p) for p in params[:max(required, position + 1)]]
        args[position] = make(world)
        try:
            invoke(world, where, name, how, args)
        except (ValueError, RuntimeError, IndexError, OverflowError):
            pass
        for arg in args:
            repr(arg)


# --- paths that are not what they should be ------------------------------------------------------------------


def bad_path(tmp_path, where):
    """A path of the given sort; the regular file `plain` exists in every case."""
    plain = tmp_path / "plain"
    plain.write_bytes(b"not a directory")
    loop = tmp_path / "loop"
    if not loop.is_symlink():
        loop.symlink_to(loop)
    if where == "embedded NUL":  # the system would stop reading the name at the NUL: at `plain`
        return f"{plain}\0.bin"
    return str({"directory": tmp_path, "missing": tmp_path / "absent" / "x.bin", "inside a file": plain / "x.bin",
                "link loop": loop, "empty": ""}[where])


def open_error(tag):
    return lambda path: (RuntimeError, f"{tag} {path} File open error.")


# (operation on a path, the outcome for a path it cannot open). Each starts from the SD3 world.
PATH_OPERATIONS = {
    "Message.load": (lambda w, p: w.msg.load(p), open_error("[Load message]")),
    "Message.save": (lambda w, p: w.msg.save(p), open_error("[Save message]")),
    "Plaintext.load": (lambda w, p: w.ptxt.load(p), open_error("[Load plaintext]")),
    "Plaintext.save": (lambda w, p: w.ptxt.save(p), open_error("[Save plaintext]")),
    "Ciphertext.load": (lambda w, p: w.ctxt.load(p), open_error("[Load ciphertext]")),
    "Ciphertext.save": (lambda w, p: w.ctxt.save(p), open_error("[Save ciphertext]")),
    "SecretKey(context, path)": (lambda w, p: q.SecretKey(w.ctx, p), open_error("[Load Secret Key]")),
    "SecretKey.save": (lambda w, p: w.sk.save(p), open_error("[Save Secret Key]")),
    "make_context_from_file": (lambda w, p: q.make_context_from_file(p),
                               lambda path: (ValueError, f"[makeContextFromFile] Cannot open {path}")),
    "save_context_to_file": (lambda w, p: q.save_context_to_file(w.ctx, p),
                             lambda path: (ValueError, f"[saveContextToFile] Cannot open {path}")),
    "KeyPack(context, path)": (lambda w, p: q.KeyPack(w.ctx, p),
                               lambda path: (RuntimeError, f"Cannot find path {path}")),
    "HomEvaluator(context, path)": (lambda w, p: q.HomEvaluator(w.ctx, p),
                                    lambda path: (RuntimeError, f"Cannot find path {path}")),
}


def snapshot(w):
    return list(w.msg), repr(w.ptxt), repr(w.ctxt), w.ctxt.rescale_counter


@pytest.mark.parametrize("where", ["directory", "missing", "inside a file", "link loop", "empty", "embedded NUL"])
@pytest.mark.parametrize("op", PATH_OPERATIONS)
def test_paths_that_cannot_be_opened(world, tmp_path, op, where):
    world.msg, world.ptxt, world.ctxt = q.Message(1, 2j), q.Plaintext(world.ctx, 1), q.Ciphertext(world.ctx, 2)
    world.ctxt.rescale_counter = -3
    before = snapshot(world)
    path = bad_path(tmp_path, where)
    run, outcome = PATH_OPERATIONS[op]
    kind, text = outcome(path)
    if where == "link loop" and op.split("(")[0] in ("KeyPack", "HomEvaluator"):
        # Asking what a looping link is fails in itself: the platform's error of `status`.
        kind, text = RuntimeError, None
    with pytest.raises(kind) as err:
        run(world, path)
    if text is None:
        assert "status" in str(err.value) and path in str(err.value)
    else:
        # A message is a C string: one that quotes a path with a NUL ends there.
        assert type(err.value) is kind and str(err.value) == text.split("\0")[0]
    assert snapshot(world) == before
    assert (tmp_path / "plain").read_bytes() == b"not a directory"  # never read or written in its place


NOT_REGULAR = """
import os, sys, qeltasim as q
fifo, key_dir = sys.argv[1], sys.argv[2]
ctx = q.make_context(q.ParameterPreset.SD3)
loads = [("[Load message]", lambda p: q.Message().load(p)), ("[Load plaintext]", lambda p: q.Plaintext(ctx).load(p)),
         ("[Load ciphertext]", lambda p: q.Ciphertext(ctx).load(p)), ("[Load Secret Key]", lambda p: q.SecretKey(ctx, p)),
         ("[makeContextFromFile] Cannot open", lambda p: q.make_context_from_file(p))]
for path in (fifo, "/dev/zero", "/dev/urandom", os.path.dirname(fifo)):
    for tag, load in loads:
        try:
            load(path)
        except (RuntimeError, ValueError) as err:
            expected = f"{tag} {path}" + ("" if tag.startswith("[make") else " File open error.")
            assert str(err) == expected, (str(err), expected)
        else:
            raise AssertionError(f"{tag} loaded {path}")
pack = q.KeyPack(ctx, key_dir)  # a FIFO named like a key file is a missing key
pack.load_mult_key()
assert not pack.is_mult_key_loaded()
q.HomEvaluator(ctx, key_dir)
print("ok")
"""


def test_loaders_take_regular_files_only(tmp_path):
    # In a child process: a loader that opened the FIFO would wait for a writer forever, the devices stream
    # without end.
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "keys" / "PK").mkdir(parents=True)
    os.mkfifo(tmp_path / "keys" / "PK" / "MultKey.bin")
    done = subprocess.run([sys.executable, "-c", NOT_REGULAR, str(tmp_path / "fifo"), str(tmp_path / "keys")],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr


@pytest.mark.parametrize("where", ["inside a file", "link loop"])
def test_key_directory_that_cannot_be_created(world, tmp_path, where):
    path = bad_path(tmp_path, where)
    gen = q.KeyGenerator(world.ctx, world.sk)
    gen.gen_enc_key()
    with pytest.raises(RuntimeError) as err:
        gen.save(path)
    assert "create_directories" in str(err.value)
    assert gen.keypack.is_enc_key_loaded()


# --- a key directory that changes under a pack ---------------------------------------------------------------


@pytest.fixture
def own_key_dir(key_dir, tmp_path):
    copy = tmp_path / "keys"
    shutil.copytree(key_dir, copy)
    return copy


def replace_with_copy_of(source):
    return lambda pk, name: shutil.copyfile(pk / source, pk / name)


def replace_with_directory(pk, name):
    (pk / name).unlink()
    (pk / name).mkdir()


def replace_with_other_preset(pk, name):
    with open(pk / name, "r+b") as f:
        f.write(struct.pack("<I", P.FTa.value))


def remove(pk, name):
    (pk / name).unlink()


def remove_directory(pk, name):
    shutil.rmtree(pk.parent)


# (key file, how it is replaced, what a pack that had not loaded it yet then says; None: nothing, not held)
REPLACEMENTS = [
    pytest.param("MultKey.bin", replace_with_copy_of("ConjKey.bin"), "[Load Multiplication Key] wrong file format",
                 id="mult-by-conj"),
    pytest.param("EncKey.bin", replace_with_copy_of("MultKey.bin"), "[Load Encryption Key] wrong key ID.",
                 id="enc-by-mult"),
    pytest.param("RotKey1.bin", replace_with_copy_of("RotKey2.bin"), "[Load Rotation Key] wrong rotation index",
                 id="rot1-by-rot2"),
    pytest.param("ConjKey.bin", replace_with_other_preset, "[Parameter] different parameter preset", id="conj-FTa"),
    pytest.param("MultKey.bin", replace_with_directory, None, id="mult-by-directory"),
    pytest.param("RotKey1.bin", remove, None, id="rot1-removed"),
    pytest.param("EncKey.bin", remove_directory, None, id="directory-removed"),
]


def key_of(name):
    """(load, is_loaded) for the key in file `name`."""
    if name.startswith("RotKey"):
        k = int(name[6:-4])
        return (lambda pack: pack.load_left_rot_key(k)), (lambda pack: pack.is_left_rot_key_loaded(k))
    kind = name[:-len("Key.bin")].lower()
    return (lambda pack: getattr(pack, f"load_{kind}_key")()), (lambda pack: getattr(pack, f"is_{kind}_key_loaded")())


@pytest.mark.parametrize(("name", "replace", "text"), REPLACEMENTS)
def test_key_file_replaced_between_two_loads(world, own_key_dir, name, replace, text):
    ctx = world.ctx
    load, held = key_of(name)
    early = q.KeyPack(ctx, str(own_key_dir))
    load(early)
    late = q.KeyPack(ctx, str(own_key_dir))  # made before the change, loads after it
    replace(own_key_dir / "PK", name)
    load(early)  # held already: the file is not read again
    assert held(early)
    if text is None:
        load(late)
    else:
        with pytest.raises(RuntimeError) as err:
            load(late)
        assert str(err.value) == text
    assert not held(late)
    # The pack that loaded first still works with what it holds.
    if name == "EncKey.bin":
        ct = q.Ciphertext(ctx)
        q.Encryptor(ctx).encrypt(q.Message(2, 1j), early, ct)
        assert repr(ct).startswith("(level: 3, log(num slots): 2, ")
        with pytest.raises(RuntimeError) as err:
            q.Encryptor(ctx).encrypt(q.Message(2, 1j), late, ct)
        assert str(err.value) in ("[Encryption] There is no encryption key.", text)


# --- objects that outlive every other holder of their context ------------------------------------------------


def test_objects_keep_their_context_alive(key_dir, tmp_path):
    path = tmp_path / "ctx.bin"
    q.save_context_to_file(q.make_context(P.SD3), str(path))
    ctx = q.make_context_from_file(str(path))
    sk = q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_common_keys()
    pack = gen.keypack
    enc, dec, coder = q.Encryptor(ctx), q.Decryptor(ctx), q.EnDecoder(ctx)
    ev = q.HomEvaluator(ctx, pack)
    loader = q.KeyPack(ctx, str(key_dir))
    ct, it = q.Ciphertext(ctx, 2), q.Iphertext(ctx, 2)
    del ctx, gen
    gc.collect()
    for _ in range(50):  # give the released memory a chance to be handed out again
        q.make_context(P.SD3)
    msg = q.Message(2, 0.5)
    enc.encrypt(msg, pack, ct)
    ev.mult(ct, ct, ct)
    ev.tensor(ct, ct, it)
    ev.left_rotate(ct, 1, ct)
    out = q.Message()
    dec.decrypt(ct, sk, out)
    assert list(out) == [0.25] * 4
    assert list(coder.decode(coder.encode(msg))) == [0.5] * 4
    loader.load_conj_key()
    assert loader.is_conj_key_loaded()
    ct.save(str(tmp_path / "ct.bin"))
    again = q.Ciphertext(ct)
    del ct, pack, ev
    gc.collect()
    again.load(str(tmp_path / "ct.bin"))
    sk.save(str(tmp_path / "sk.bin"))
    assert (again.level, len(again), it.level) == (2, 4, 2)  # encrypted at 3, one multiplication


def test_objects_built_from_a_temporary_context():
    ct = q.Ciphertext(q.make_context(P.SD3), 2)
    other = q.Ciphertext(q.make_context(P.SD3), 2)
    ev = q.HomEvaluator(q.make_context(P.SD3), q.KeyPack(q.make_context(P.SD3)))
    gc.collect()
    ev.add(ct, other, ct)
    assert repr(ct) == repr(other)


# --- an iterator that outlives its message -------------------------------------------------------------------


def test_iterator_outlives_its_message(tmp_path):
    msg = q.Message(2, 1 - 1j)
    first, second = iter(msg), iter(msg)
    assert next(first) == 1 - 1j
    del msg
    gc.collect()
    junk = [q.Message(2, 7) for _ in range(50)]  # reuse of freed memory would show as 7s
    assert list(first) == [1 - 1j] * 3
    assert list(second) == [1 - 1j] * 4
    with pytest.raises(StopIteration):
        next(first)
    # A message shortened under its iterator: the iterator stops at the new end and stays stopped.
    path = tmp_path / "one.bin"
    q.Message(0, 5j).save(str(path))
    msg = junk[0]
    walk = iter(msg)
    next(walk), next(walk)
    msg.load(str(path))
    assert list(walk) == []
    msg.load(str(tmp_path / "one.bin"))
    assert list(walk) == []


# --- inputs that once made a loader fault (tests/fuzz/regressions) -------------------------------------------

REGRESSIONS = pathlib.Path(__file__).resolve().parents[1] / "fuzz" / "regressions"


def load_key_file(name, load):
    def run(path, tmp_path, fta):
        (tmp_path / "keys" / "PK").mkdir(parents=True)
        shutil.copyfile(path, tmp_path / "keys" / "PK" / name)
        load(q.KeyPack(sd3(), str(tmp_path / "keys")))
    return run


def load_into(obj, path):
    obj.load(path)
    repr(obj)
    return obj


def sd3():
    return q.make_context(P.SD3)


def computed_on(path, tmp_path, fta):
    """What the ciphertext_ops target does, in part: a loaded SD3 ciphertext through the evaluator."""
    ctx = sd3()
    ct = load_into(q.Ciphertext(ctx), path)
    ev, res = q.HomEvaluator(ctx, q.KeyPack(ctx)), q.Ciphertext(ctx)
    for op in (lambda: ev.mult(ct, ct, res), lambda: ev.add(ct, 1j, res), lambda: ev.left_rotate(ct, 1, res),
               lambda: ev.level_down_one(ct, res)):
        with contextlib.suppress(RuntimeError, ValueError):
            op()


def approximated(path, tmp_path, fta):
    """What the ciphertext_approx target does, in part: a loaded FTa ciphertext through the approximations."""
    ctx, _, _, ev = fta
    ct = load_into(q.Ciphertext(ctx), path)
    res = q.Ciphertext(ctx)
    A = q.math.approx
    for op in (lambda: A.inverse(ev, ct, res, 0.5, 3, False), lambda: A.inverse(ev, ct, res, 0.25, 3),
               lambda: A.sign(ev, ct, res, 2, 1), lambda: A.sqrt(ev, ct, res, 3)):
        with contextlib.suppress(RuntimeError, ValueError):
            op()


LOADERS = {
    "context": lambda path, tmp, fta: q.make_context_from_file(path),
    "message": lambda path, tmp, fta: load_into(q.Message(), path),
    "plaintext": lambda path, tmp, fta: load_into(q.Plaintext(sd3()), path),
    "ciphertext": lambda path, tmp, fta: load_into(q.Ciphertext(sd3()), path),
    "secret_key": lambda path, tmp, fta: q.SecretKey(sd3(), path),
    "enc_key": load_key_file("EncKey.bin", lambda pack: pack.load_enc_key()),
    "mult_key": load_key_file("MultKey.bin", lambda pack: pack.load_mult_key()),
    "conj_key": load_key_file("ConjKey.bin", lambda pack: pack.load_conj_key()),
    "rot_key": load_key_file("RotKey3.bin", lambda pack: pack.load_left_rot_key(3)),
    "ciphertext_ops": computed_on,
    "ciphertext_approx": approximated,
}

REGRESSION_FILES = sorted(p for p in REGRESSIONS.glob("*/*") if p.is_file())


def test_regression_inputs_are_filed_by_target():
    assert {p.parent.name for p in REGRESSION_FILES} <= set(LOADERS)


@pytest.mark.skipif(not REGRESSION_FILES, reason="no regression input filed yet")
@pytest.mark.parametrize("path", REGRESSION_FILES, ids=lambda p: f"{p.parent.name}/{p.name}")
def test_regression_input_loads_or_is_refused(tmp_path, fta, path):
    # Into the objects the fuzz target uses; the load succeeds or is refused, what follows never crashes.
    with contextlib.suppress(RuntimeError, ValueError):
        LOADERS[path.parent.name](str(path), tmp_path, fta)


# --- levels beyond every context ------------------------------------------------------------------------------
# A plaintext may be encoded at any level and a file may carry any level. The inverse's Newton blocks take
# their length from the input's level, so 2^64 - 1 once meant a block that never ended.


@pytest.fixture(scope="module")
def fta():
    ctx = q.make_context(P.FTa)
    q.make_bootstrappable(ctx)
    sk = q.SecretKey(ctx)
    gen = q.KeyGenerator(ctx, sk)
    gen.gen_common_keys()
    return ctx, sk, gen.keypack, q.HomEvaluator(ctx, gen.keypack)


def encrypted_at(fta, level):
    ctx, _, pack, _ = fta
    msg = q.Message(3)
    # Values that settle in every way: converge, stay 0, run off to infinity, underflow, NaN.
    for i, v in enumerate([2.0, 0.0, -1.0, 1e-300, 3 + 4j, 5e-324, 1e300, float("nan")]):
        msg[i] = v
    ct = q.Ciphertext(ctx)
    q.Encryptor(ctx).encrypt(q.EnDecoder(ctx).encode(msg, level), pack, ct)
    return ct


def exact(fta, ct):
    out = q.Message()
    q.Decryptor(fta[0]).decrypt(ct, fta[1], out)
    return [struct.pack("<dd", v.real, v.imag) for v in out], ct.level, ct.rescale_counter


def opening_block(fta, a, init=2.0**-18):
    """The inverse's sequence for an input above its threshold, call by call: one block of level - 5 steps."""
    ctx, ev = fta[0], fta[3]
    e, w, z = q.Ciphertext(ctx), q.Ciphertext(ctx), q.Ciphertext(ctx)
    ev.mult(a, init, e)
    ev.negate(e, w)
    ev.add(w, 2.0, w)
    ev.mult(w, init, z)
    for _ in range(a.level - 5):
        ev.mult(e, w, e)
        ev.negate(e, w)
        ev.add(w, 2.0, w)
        ev.mult(z, w, z)
    return z


def test_inverse_at_levels_no_context_has_is_still_the_whole_sequence(fta):
    ctx, ev = fta[0], fta[3]
    res = q.Ciphertext(ctx)
    q.math.approx.inverse(ev, encrypted_at(fta, 3000), res)
    assert exact(fta, res) == exact(fta, opening_block(fta, encrypted_at(fta, 3000)))
    # Past a few thousand steps nothing changes but the levels, so any higher level gives the same.
    top = q.Ciphertext(ctx)
    q.math.approx.inverse(ev, encrypted_at(fta, 2**64 - 1), top)
    assert exact(fta, top) == exact(fta, res)
    assert res.level == 3


# --- instances without a constructed C++ object ------------------------------------------------------------


@pytest.mark.parametrize("cls", list(CLASSES.values()) + [P, q.DeviceType], ids=lambda c: c.__name__)
def test_bare_new_is_refused(cls):
    # A bare instance would hand its methods unconstructed memory; a copy or a pickle would need one.
    with pytest.raises(TypeError) as err:
        cls.__new__(cls)
    assert str(err.value) == f"{cls.__name__}.__new__ alone makes no usable object"
    with pytest.raises(TypeError):
        cls.__new__(cls, 1)


@pytest.mark.parametrize("name", ["Recording", "Checks", "ErrorModel", "Noisy"])
def test_insight_native_classes_make_no_bare_instances(name):
    # Their methods take the C++ object unchecked: a bare instance crashed the first call (rows(), std()).
    from qeltasim.insight._native import native

    cls = getattr(native, name)
    sub = type("Sub" + name, (cls,), {})
    base = cls.__mro__[-2]
    for make in (lambda: cls.__new__(cls), lambda: base.__new__(cls), lambda: sub.__new__(sub),
                 lambda: base.__new__(sub), sub):
        with pytest.raises(TypeError) as err:
            make()
        assert str(err.value) == f"{name}.__new__ alone makes no usable object"


@pytest.mark.parametrize("copy_it", [copy.copy, copy.deepcopy, pickle.dumps], ids=["copy", "deepcopy", "pickle"])
def test_copy_and_pickle_refuse_instead_of_making_bare_objects(world, copy_it):
    # Classes without a copy form of their own (the data classes and contexts have one: test_conventions.py).
    for obj in (world.pack, q.HomEvaluator(world.ctx, world.pack), q.Encryptor(world.ctx)):
        try:
            with pytest.raises(TypeError):
                copy_it(obj)
        finally:  # copyreg caches __slotnames__ on the class: leave the classes as they were
            if "__slotnames__" in vars(type(obj)):
                delattr(type(obj), "__slotnames__")


UNBUILT_SKIP = {"__init__", "__new__", "__setstate__", "_pybind11_conduit_v1_", "__module__", "__doc__", "__dict__",
                "__weakref__", "__members__"}


def unbuilt_instances(cls):
    """Instances without a C++ object that stay reachable: through a Python subclass, and through
    pybind11's own base, which does not go through the class's refusing __new__."""
    sub = type("Sub" + cls.__name__, (cls,), {})
    yield sub.__new__(sub)
    yield cls.__mro__[-2].__new__(cls)


@pytest.mark.parametrize("cls", list(CLASSES.values()) + [P, q.DeviceType], ids=lambda c: c.__name__)
def test_unbuilt_instances_are_refused_by_every_member(world, cls):
    unbuilt = "object was made by __new__ without __init__ and holds nothing to use"
    for inst in unbuilt_instances(cls):
        for name, attr in vars(cls).items():
            if name in UNBUILT_SKIP or isinstance(attr, cls) or not (callable(attr) or isinstance(attr, property)):
                continue
            if isinstance(attr, property):
                with pytest.raises(TypeError, match=unbuilt):
                    getattr(inst, name)
                if attr.fset is not None:
                    with pytest.raises(TypeError, match=unbuilt):
                        setattr(inst, name, 1)
                continue
            # The arity is unknown here: every count must be refused, and the right one by the guard.
            messages = []
            for count in range(6):
                with pytest.raises(TypeError) as err:
                    getattr(type(inst), name)(inst, *[None] * count)
                messages.append(str(err.value))
            assert any(unbuilt in m for m in messages), name
        # As an argument, too: a constructor taking the class, and a function taking a context.
        if cls in (q.Message, q.Ciphertext):
            with pytest.raises(TypeError, match=unbuilt):
                cls(inst)
    with pytest.raises(TypeError, match=unbuilt):
        q.get_log_full_slots(next(unbuilt_instances(q.Context)))
    with pytest.raises(TypeError, match=unbuilt):
        q.KeyPack(next(unbuilt_instances(q.Context)))


def test_unbuilt_messages_are_refused_by_the_protocols():
    # iter(), len(), indexing and np.asarray reach a message without calling its methods by name.
    unbuilt = "object was made by __new__ without __init__ and holds nothing to use"
    for inst in unbuilt_instances(q.Message):
        for use in (iter, len, lambda m: m[0], lambda m: m[:], np.asarray, list):
            with pytest.raises(TypeError, match=unbuilt):
                use(inst)


def test_python_subclasses_still_construct(world):
    class Slots(q.Message):
        pass

    class Small(q.Ciphertext):
        def __init__(self, ctx):
            super().__init__(ctx, 3)

    assert len(Slots(2)) == 4 and len(Small(world.ctx)) == 8
    with pytest.raises(TypeError):
        class Forgetful(q.Ciphertext):
            def __init__(self, ctx):
                pass
        Forgetful(world.ctx)


# --- sequences that fight back -------------------------------------------------------------------------------

SHARED = [1, 2, 3]


class Mutator:
    """Converting it to complex rewrites the list it sits in."""

    def __complex__(self):
        SHARED[:] = range(1000)
        return 1j


class Refuser:
    def __complex__(self):
        raise KeyError("refused")


class ShortSequence:
    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i >= 4:
            raise IndexError(i)
        return i


@pytest.mark.parametrize(("make", "outcome"), [
    pytest.param(lambda: [Mutator(), *SHARED], [1j, 1, 2, 3], id="mutated-while-read"),
    pytest.param(lambda: [1, Refuser()], KeyError, id="conversion-raises"),
    pytest.param(ShortSequence, [0, 1, 2, 3], id="ends-early"),
    pytest.param(lambda: memoryview(b"ab"), [97, 98], id="bytes-buffer"),
    pytest.param(lambda: memoryview(struct.pack("<4d", 1, 2, 3, 4)).cast("d")[::-2], [4, 2], id="strided-buffer"),
])
def test_message_from_a_hostile_sequence(make, outcome):
    SHARED[:] = [1, 2, 3]
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            q.Message(make())
    else:
        assert list(q.Message(make())) == outcome


@pytest.mark.parametrize("pk", ["regular file", "link loop"])
def test_key_directory_whose_pk_is_not_a_directory(world, tmp_path, pk):
    path = tmp_path / "keys"
    path.mkdir()
    if pk == "regular file":
        (path / "PK").write_bytes(b"")
    else:
        (path / "PK").symlink_to("PK")
    gen = q.KeyGenerator(world.ctx, world.sk)
    gen.gen_enc_key()
    with pytest.raises(RuntimeError) as saved:
        gen.save(str(path))
    with pytest.raises(RuntimeError) as opened:
        q.KeyPack(world.ctx, str(path))
    assert "create_directories" in str(saved.value) and str(path / "PK") in str(saved.value)
    if pk == "regular file":
        assert str(opened.value) == f"Cannot find path {path}"
    else:
        assert "status" in str(opened.value) and str(path / "PK") in str(opened.value)
