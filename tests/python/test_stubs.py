"""The type stubs in python/qeltasim-stubs against the built module.

pybind11 functions carry no introspectable signature, so mypy.stubtest sees names and kinds only. The check
here reads every overload from the signature lines pybind11 writes into the docstrings and compares it with
the stubs: names, order of overloads, parameter names, types, defaults, return types, properties with their
setters, and enumeration members with their values. Every class, function, method and property of the stubs
carries a docstring, and one that begins with the module's own text wherever the module has one (the stubs
add the levels, keys and errors that the fixed runtime texts leave out). mypy.stubtest and a mypy run over a small
user program then make sure the stubs are valid and useful to a type checker.
"""
import ast
import importlib
import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import qeltasim

STUBS = pathlib.Path(__file__).resolve().parents[2] / "python" / "qeltasim-stubs"
MODULES = {
    "qeltasim": STUBS / "__init__.pyi",
    "qeltasim.math": STUBS / "math" / "__init__.pyi",
    "qeltasim.math.approx": STUBS / "math" / "approx.pyi",
    "qeltasim.math.sort": STUBS / "math" / "sort.pyi",
}

# The stubs spell argument types the way a user writes them; pybind11 names what its casters accept.
TYPE_WORDS = [
    ("complex | typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex", "complex"),
    ("typing.SupportsFloat | typing.SupportsIndex", "float"),
    ("typing.SupportsInt | typing.SupportsIndex", "int"),
    ("qeltasim.", ""),
    ("collections.abc.", ""),
    ("numpy.typing.", "npt."),
    ("numpy.", "np."),
    ("typing.", ""),
]
# Where a stub is more precise than pybind11 can say.
REFINED = {"list": "list[complex]"}
# Attributes every pybind11 class has, which are no part of the interface.
PLUMBING = {"__module__", "__doc__", "__dict__", "__weakref__", "_pybind11_conduit_v1_", "__new__"}


def normalise(pytype):
    for long, short in TYPE_WORDS:
        pytype = pytype.replace(long, short)
    return REFINED.get(pytype, pytype)


def split_top_level(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        depth += ch in "[(" and 1 or 0
        depth -= ch in "])" and 1 or 0
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    return parts + ([current.strip()] if current.strip() else [])


SIGNATURE = re.compile(r"^(?:\d+\. )?(\w*)\((.*)\) -> (.+)$")  # property getters have no name


def parse_signature(line):
    name, params, returns = SIGNATURE.match(line).groups()
    parsed = []
    for param in split_top_level(params):
        if param == "/":
            continue
        pname, _, rest = param.partition(": ")
        ptype, _, default = rest.partition(" = ")
        parsed.append((pname, normalise(ptype), default or None))
    return name, parsed, normalise(returns)


def runtime_overloads(func):
    """[(params, returns, docstring)] in registration order, read from pybind11's docstring."""
    lines = (func.__doc__ or "").split("\n")
    overloaded = len(lines) > 1 and lines[1] == "Overloaded function."
    starts = [i for i, line in enumerate(lines) if SIGNATURE.match(line) and (not overloaded or line[0].isdigit())]
    result = []
    for k, start in enumerate(starts):
        end = starts[k + 1] if k + 1 < len(starts) else len(lines)
        _, params, returns = parse_signature(lines[start])
        doc = "\n".join(lines[start + 1 : end]).strip() or None
        result.append((params, returns, doc))
    return result


# ---------------------------------------------------------------------------------------------- the stubs


def annotation(node):
    return None if node is None else ast.unparse(node)


def default_text(node):
    return None if node is None else ast.unparse(node)


def stub_function(node):
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = [(a.arg, annotation(a.annotation), default_text(d)) for a, d in zip(positional, defaults)]
    params += [(a.arg, annotation(a.annotation), default_text(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    doc = ast.get_docstring(node, clean=True)
    return params, annotation(node.returns), doc


def decorators(node):
    return [ast.unparse(d) for d in node.decorator_list]


class StubClass:
    def __init__(self, node):
        self.doc = ast.get_docstring(node, clean=True)
        self.bases = [ast.unparse(b) for b in node.bases]
        self.methods, self.properties, self.members, self.property_docs = {}, {}, {}, {}
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                decos = decorators(item)
                if "property" in decos:
                    self.properties[item.name] = {"returns": annotation(item.returns), "setter": False}
                    self.property_docs[item.name] = ast.get_docstring(item, clean=True)
                elif any(d.endswith(".setter") for d in decos):
                    self.properties[item.name]["setter"] = True
                else:
                    self.methods.setdefault(item.name, []).append(stub_function(item))
            elif isinstance(item, ast.AnnAssign):
                self.members[item.target.id] = item


class StubModule:
    def __init__(self, path):
        self.source = path.read_text()
        tree = ast.parse(self.source)
        self.functions, self.classes, self.submodules = {}, {}, set()
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                self.functions.setdefault(node.name, []).append(stub_function(node))
            elif isinstance(node, ast.ClassDef):
                self.classes[node.name] = StubClass(node)
            elif isinstance(node, ast.ImportFrom) and node.level == 1:
                self.submodules.update(alias.asname or alias.name for alias in node.names)

    def member_value(self, cls, member):
        """The value a stub states for an enumeration member, in its trailing comment `# value = N`."""
        line = self.source.splitlines()[self.classes[cls].members[member].lineno - 1]
        found = re.search(r"# value = (-?\d+)$", line)
        return int(found.group(1)) if found else None


@pytest.fixture(scope="module")
def stubs():
    return {name: StubModule(path) for name, path in MODULES.items()}


def runtime_module(name):
    module = qeltasim
    for part in name.split(".")[1:]:
        module = getattr(module, part)
    return module


def is_enum(cls):
    return "__members__" in vars(cls)


def public_names(module):
    # qeltasim.insight is a Python package, an attribute only once imported: its stubs are a folder of their own.
    return {n for n in vars(module) if not n.startswith("_") and not (module is qeltasim and n == "insight")}


@pytest.mark.parametrize("name", MODULES)
def test_every_public_name_has_a_stub_and_no_stub_is_invented(stubs, name):
    module, stub = runtime_module(name), stubs[name]
    assert public_names(module) == set(stub.functions) | set(stub.classes) | stub.submodules
    for sub in stub.submodules:
        assert inspect.ismodule(getattr(module, sub))


def overload_table(stub_overloads, drop_self):
    table = []
    for params, returns, _ in stub_overloads:
        if drop_self:
            assert params[0] == ("self", None, None)
            params = params[1:]
        table.append((params, returns))
    return table


def expected_table(func, drop_self):
    table = []
    for params, returns, _ in runtime_overloads(func):
        if drop_self:
            assert params[0][0] in ("self", "arg0")
            params = params[1:]
        table.append((params, returns))
    return table


def extends(stub_doc, runtime_doc):
    """Whether a stub docstring is the runtime text, alone or followed by paragraphs of its own."""
    if not runtime_doc:
        return bool(stub_doc)
    runtime_doc = inspect.cleandoc(runtime_doc)
    return bool(stub_doc) and (stub_doc == runtime_doc or stub_doc.startswith(runtime_doc + "\n\n"))


def assert_docs_extend(stub_overloads, func):
    runtime = [doc for _, _, doc in runtime_overloads(func)]
    stub = [doc for _, _, doc in stub_overloads]
    assert len(stub) == len(runtime)
    for k, (mine, theirs) in enumerate(zip(stub, runtime)):
        assert extends(mine, theirs), (k, theirs, mine)


def function_cases():
    for name in MODULES:
        module = runtime_module(name)
        for fname, obj in sorted(vars(module).items()):
            if not fname.startswith("_") and callable(obj) and not isinstance(obj, type):
                yield pytest.param(name, fname, id=f"{name}.{fname}")


@pytest.mark.parametrize(("name", "fname"), list(function_cases()))
def test_module_function_overloads_match(stubs, name, fname):
    func = getattr(runtime_module(name), fname)
    assert overload_table(stubs[name].functions[fname], False) == expected_table(func, False)
    assert_docs_extend(stubs[name].functions[fname], func)


def classes():
    for name in MODULES:
        for cname, obj in sorted(vars(runtime_module(name)).items()):
            if isinstance(obj, type):
                yield name, cname, obj


def method_cases():
    for name, cname, cls in classes():
        if is_enum(cls):
            continue
        for mname, obj in vars(cls).items():
            if mname not in PLUMBING and not isinstance(obj, property):
                yield pytest.param(name, cname, mname, id=f"{cname}.{mname}")


@pytest.mark.parametrize(("name", "cname", "mname"), list(method_cases()))
def test_method_overloads_match(stubs, name, cname, mname):
    cls = getattr(runtime_module(name), cname)
    stub = stubs[name].classes[cname]
    if cname == "Context" and mname == "__init__":
        # No constructor: pybind11's placeholder only raises, and the stub declares none.
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
        assert mname not in stub.methods
        return
    assert overload_table(stub.methods[mname], True) == expected_table(vars(cls)[mname], True)
    assert_docs_extend(stub.methods[mname], vars(cls)[mname])


@pytest.mark.parametrize(
    ("name", "cname"), [pytest.param(n, c, id=c) for n, c, cls in classes() if not is_enum(cls)]
)
def test_class_members_and_properties_match(stubs, name, cname):
    cls = getattr(runtime_module(name), cname)
    stub = stubs[name].classes[cname]
    runtime_methods = {m for m, o in vars(cls).items() if m not in PLUMBING and not isinstance(o, property)}
    assert set(stub.methods) == runtime_methods - ({"__init__"} if cname == "Context" else set())
    properties = {m: o for m, o in vars(cls).items() if isinstance(o, property)}
    assert set(stub.properties) == set(properties)
    for pname, prop in properties.items():
        (_, returns), = expected_table(prop.fget, True)
        assert stub.properties[pname] == {"returns": returns, "setter": prop.fset is not None}, pname
        (_, _, runtime_doc), = runtime_overloads(prop.fget)
        assert extends(stub.property_docs[pname], runtime_doc), pname
    assert stub.members == {}
    assert extends(stub.doc, cls.__doc__), (cls.__doc__, stub.doc)


@pytest.mark.parametrize("cname", ["ParameterPreset", "DeviceType"])
def test_enumeration_members_and_values_match(stubs, cname):
    cls = getattr(qeltasim, cname)
    stub = stubs["qeltasim"].classes[cname]
    members = [m for m in stub.members if not m.startswith("__")]
    assert members == list(cls.__members__)  # registration order
    for member, value in cls.__members__.items():
        assert annotation(stub.members[member].annotation) == f"ClassVar[{cname}]"
        assert stubs["qeltasim"].member_value(cname, member) == int(value), member
    for method in ("__init__", "__int__", "__index__", "__eq__", "__hash__"):
        assert method in stub.methods and method in vars(cls)
    assert {"name", "value"} <= set(stub.properties)


# ------------------------------------------------------------------------------------------- docstrings

STUB_FILES = sorted(STUBS.rglob("*.pyi"))


def documented_items(path):
    """(qualified name, docstring) of every class, function, method and property a stub file declares."""
    def walk(body, prefix):
        for node in body:
            if not isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                continue
            if node.name.startswith("_") and not node.name.startswith("__"):
                continue  # a module's private helper
            if any(d.endswith(".setter") for d in decorators(node)):
                continue  # a setter shares its property's docstring
            yield prefix + node.name, ast.get_docstring(node, clean=True)
            if isinstance(node, ast.ClassDef):
                yield from walk(node.body, prefix + node.name + ".")

    yield from walk(ast.parse(path.read_text()).body, "")


@pytest.mark.parametrize("path", STUB_FILES, ids=lambda p: p.relative_to(STUBS).as_posix())
def test_every_stub_item_has_a_docstring(path):
    assert [name for name, doc in documented_items(path) if not doc] == []


def insight_runtime_doc(module, name):
    obj = module
    for part in name.split("."):
        obj = inspect.getattr_static(obj, part)
    if isinstance(obj, property):
        obj = obj.fget
    elif isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    return obj.__doc__


@pytest.mark.parametrize("path", [p for p in STUB_FILES if p.parent.name == "insight" and p.stem != "_native"],
                         ids=lambda p: p.stem)
def test_insight_stub_docstrings_begin_with_the_runtime_ones(path):
    # qeltasim.insight is Python: its own docstrings are the runtime texts.
    module = importlib.import_module("qeltasim.insight" + ("" if path.stem == "__init__" else "." + path.stem))
    items = list(documented_items(path))
    assert items
    for name, doc in items:
        runtime = insight_runtime_doc(module, name)
        assert extends(doc, runtime), (name, runtime, doc)


# --------------------------------------------------------------------------------------- type checkers


@pytest.fixture(scope="module")
def stub_path(tmp_path_factory):
    """A search path holding the stubs under the module's own name, as MYPYPATH expects them."""
    root = tmp_path_factory.mktemp("stubs")
    shutil.copytree(STUBS, root / "qeltasim")
    return root


def mypy_env(stub_path):
    env = dict(os.environ, MYPYPATH=str(stub_path))
    # The module under test, wherever this session imports it from.
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(qeltasim.__file__).parent), env.get("PYTHONPATH", "")])
    return env


def run_mypy(args, stub_path, cwd):
    pytest.importorskip("mypy")
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=cwd, env=mypy_env(stub_path), capture_output=True, text=True
    )


# What stubtest always reports for a pybind11 module: its classes have pybind11's own metaclass, and a class
# without a constructor gets pybind11's placeholder __init__(*args, **kwargs), which only raises.
STUBTEST_NOISE = re.compile(r"^qeltasim\.\w+ is inconsistent, metaclass differs$|^qeltasim\.Context\.__init__ is ")


def write_config(tmp_path):
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\ncache_dir = /dev/null\n")
    return config


def test_stubtest_finds_no_drift(stub_path, tmp_path):
    done = run_mypy(["mypy.stubtest", "qeltasim", "--concise", "--mypy-config-file", str(write_config(tmp_path))],
                    stub_path, tmp_path)
    findings = [line for line in done.stdout.splitlines() if line and not STUBTEST_NOISE.match(line)]
    assert findings == [], done.stdout + done.stderr
    assert done.stderr == ""
    assert any(STUBTEST_NOISE.match(line) for line in done.stdout.splitlines())  # stubtest did run


USER_PROGRAM = '''
import numpy as np
import numpy.typing as npt
import qeltasim as q
from qeltasim.math import approx
from qeltasim.math.sort import sort

ctx: q.Context = q.make_context(q.ParameterPreset.FGb)
sk = q.SecretKey(ctx)
ev = q.HomEvaluator(ctx, q.KeyPack(ctx))
ct, res = q.Ciphertext(ctx), q.Ciphertext(ctx)
q.Encryptor(ctx).encrypt(q.Message([1.0, 2j]), sk, ct)
ev.mult(ct, 0.5, res)
ev.bootstrap(ct, res)
approx.inverse(ev, ct, res, num_iter=5)
sort(ev, ct, res, 8, True)
level: int = res.level
name: str = ctx.get_parameter_name
values: npt.NDArray[np.complex128] = q.Message(np.arange(4.0)).to_numpy()
first: complex = q.Message(3)[0]
part: list[complex] = q.Message(3)[1:3]
'''

USER_ERRORS = {
    "q.make_context(0)": "incompatible type",
    "ctx.get_parameter_name()": "not callable",
    "q.Message('12')": 'incompatible type "str"',
    "ev.add(ct, q.Message(2), q.Message(2))": "No overload variant",
    "approx.sign(ev, ct, res, numiter_g=1.5)": "incompatible type",
    "approx.sigmoid(ev, ct, res, width=4.0)": "Unexpected keyword argument",
    "ct.level = 3": "read-only",
}


def test_mypy_accepts_correct_use_and_flags_mistakes(stub_path, tmp_path):
    lines = USER_PROGRAM.strip().splitlines()
    first_error = len(lines) + 1
    mistakes = list(USER_ERRORS)
    (tmp_path / "user.py").write_text("\n".join(lines + mistakes) + "\n")
    done = run_mypy(["mypy", "--strict", "--config-file", str(write_config(tmp_path)), "user.py"], stub_path,
                    tmp_path)
    reported = {}
    for line in done.stdout.splitlines():
        found = re.match(r"user\.py:(\d+): error: (.*)", line)
        if found:
            reported.setdefault(int(found.group(1)), []).append(found.group(2))
    assert all(n >= first_error for n in reported), done.stdout  # the correct program type-checks
    for k, mistake in enumerate(mistakes):
        errors = reported.get(first_error + k, [])
        assert any(USER_ERRORS[mistake] in e for e in errors), (mistake, done.stdout)
