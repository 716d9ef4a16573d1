"""The wheel and sdist of `make wheel` (dist/): what a user installs on a machine without the cereal headers.

Skipped when dist/ holds no wheel for this interpreter; `make test-wheel` builds them and runs this file. The
wheel goes into a fresh venv outside the tree and runs an example from a folder outside it too. cereal is
header-only and needed at build time only: the runs below see this machine with its cereal folders emptied
(a private mount namespace), so that a wheel that still needed them, or an sdist that found them elsewhere,
shows here. That view needs root and unshare; without them those tests skip.
"""
import importlib.util
import os
import pathlib
import platform
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import venv
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DIST = ROOT / "dist"
TAG = "cp%d%d" % sys.version_info[:2]
# What a manylinux wheel may link against: the system libraries every such Linux has.
SYSTEM_LIBRARIES = {"libstdc++.so.6", "libm.so.6", "libgcc_s.so.1", "libc.so.6", "ld-linux-x86-64.so.2",
                    "ld-linux-aarch64.so.1", "libpthread.so.0", "libdl.so.2"}


def project_version():
    return re.search(r'^version = "(.*)"$', (ROOT / "pyproject.toml").read_text(), re.M).group(1)


@pytest.fixture(scope="module")
def wheel():
    found = sorted(DIST.glob(f"qeltasim-{project_version()}-{TAG}-{TAG}-*.whl"))
    if not found:
        pytest.skip(f"no wheel for {TAG} in dist/: make test-wheel builds one")
    return found[-1]


@pytest.fixture(scope="module")
def sdist(wheel):
    found = DIST / f"qeltasim-{project_version()}.tar.gz"
    assert found.is_file(), "make wheel leaves the sdist beside the wheel"
    return found


def cereal_folders():
    return [p for p in (pathlib.Path("/usr/include/cereal"), pathlib.Path("/usr/local/include/cereal"))
            if (p / "cereal.hpp").exists()]


@pytest.fixture(scope="module")
def without_cereal(tmp_path_factory):
    """A prefix for commands that run with this machine's cereal folders emptied."""
    folders = cereal_folders()
    if not folders:
        return []
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("hiding the cereal headers needs root and unshare")
    empty = tmp_path_factory.mktemp("empty")
    steps = [f"mount --bind {shlex.quote(str(empty))} {shlex.quote(str(f))}" for f in folders]
    steps += [f"test ! -e {shlex.quote(str(f / 'cereal.hpp'))}" for f in folders]
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", " && ".join(steps) + ' && exec "$@"', "sh"]
    if subprocess.run(prefix + ["true"], env=clean_env(), capture_output=True).returncode != 0:
        pytest.skip("this machine does not allow a private mount namespace")
    return prefix


def clean_env():
    # A user's environment: none of this session's module paths, nor the sanitizer runtime a suite run may preload.
    dropped = {"PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS"}
    return {k: v for k, v in os.environ.items() if k not in dropped}


def test_wheel_is_manylinux_and_needs_nothing_of_the_build(wheel, tmp_path):
    assert re.search(r"-manylinux_2_\d+_(x86_64|aarch64)\.whl$", wheel.name), wheel.name
    with zipfile.ZipFile(wheel) as zf:
        names = zf.namelist()
        zf.extractall(tmp_path)
        metadata = zf.read(f"qeltasim-{project_version()}.dist-info/METADATA").decode()
    # No headers, no copies of libraries grafted in by auditwheel, nothing of cereal's.
    assert not [n for n in names if "cereal" in n.lower() or n.endswith((".h", ".hpp"))]
    assert not [n for n in names if n.startswith("qeltasim.libs/")]
    (module,) = [n for n in names if n.endswith(".so")]
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", str(tmp_path / module)], env=clean_env(),
                             capture_output=True, text=True, check=True).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic))
    assert needed <= SYSTEM_LIBRARIES, needed
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic
    symbols = subprocess.run(["nm", "--dynamic", str(tmp_path / module)], env=clean_env(), capture_output=True,
                             text=True, check=True).stdout
    assert "cereal" not in symbols
    # NumPy (qeltasim.insight's) is the one requirement outside the extras.
    required = [line for line in metadata.splitlines() if line.startswith("Requires-Dist:") and "extra ==" not in line]
    assert required == ["Requires-Dist: numpy>=1.22"], required


@pytest.fixture(scope="module")
def fresh_venv(wheel, tmp_path_factory):
    where = tmp_path_factory.mktemp("venv")
    assert ROOT not in where.parents
    venv.create(where, with_pip=True)
    python = where / "bin" / "python"
    # The wheel and what it declares, nothing else: binary distributions only, so that no requirement is built
    # here with this machine's headers.
    subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--only-binary",
                    ":all:", str(wheel)], check=True, env=clean_env())
    return python


def test_installed_wheel_runs_an_example_outside_the_tree(fresh_venv, without_cereal, tmp_path):
    example = tmp_path / "stats.py"
    shutil.copy(ROOT / "examples" / "stats.py", example)
    installed = subprocess.run([str(fresh_venv), "-m", "pip", "list", "--format", "freeze"], env=clean_env(),
                               capture_output=True, text=True, check=True).stdout
    assert {line.split("==")[0].lower() for line in installed.split()} - {"pip", "setuptools"} == {"qeltasim", "numpy"}
    where = subprocess.run(without_cereal + [str(fresh_venv), "-c",
                                             "import qeltasim, qeltasim.insight; print(qeltasim.__file__)"],
                           cwd=tmp_path, env=clean_env(), capture_output=True, text=True, check=True)
    assert pathlib.Path(where.stdout.strip()).is_relative_to(fresh_venv.parents[1])
    done = subprocess.run(without_cereal + [str(fresh_venv), str(example)], cwd=tmp_path, env=clean_env(),
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.splitlines()[-1] == "OK: every statistic matches NumPy"


def test_sdist_holds_the_sources_and_nothing_built(sdist):
    with tarfile.open(sdist) as tar:
        names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
    assert {"pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "src/eval/Kernels.cpp",
            "python/module.cpp", "python/qeltasim-stubs/__init__.pyi", "python/insight/__init__.py"} <= names
    assert not [n for n in names if n.split("/")[0] in ("build", "dist", ".venv") or n.endswith((".so", ".o"))]


def test_sdist_build_without_cereal_says_what_to_install(sdist, without_cereal, tmp_path):
    # The pinned build tools of this environment, no index: the build stops at CMake's configure step.
    done = subprocess.run(without_cereal + [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
                                            "--no-index", "-w", str(tmp_path), str(sdist)],
                          cwd=tmp_path, env=clean_env(), capture_output=True, text=True)
    assert done.returncode != 0
    message = " ".join((done.stdout + done.stderr).split())
    for words in ("cereal/cereal.hpp", "libcereal-dev", "cereal-devel", "-C cmake.define.CEREAL_INCLUDE_DIR="):
        assert words in message, done.stdout + done.stderr


def wheels_build_script():
    spec = importlib.util.spec_from_file_location("build_wheels", ROOT / "tools" / "wheels" / "build.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_wheels_built_here_and_the_release_pipeline_agree_on_tags():
    """make wheels (tools/wheels/build.py) and [tool.cibuildwheel] build the same CPythons and architectures
    and tag them alike, so that either pipeline's wheels replace the other's."""
    tomllib = pytest.importorskip("tomllib" if sys.version_info >= (3, 11) else "tomli")
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())
    here = wheels_build_script()
    cibw = config["tool"]["cibuildwheel"]
    assert cibw["build"] == ["cp%s-*" % v.replace(".", "") for v in here.PYTHONS]
    classifiers = {c.rsplit(" :: ", 1)[1] for c in config["project"]["classifiers"] if c.startswith("Programming Language :: Python :: 3.")}
    assert classifiers == set(here.PYTHONS)
    assert cibw["linux"]["archs"] == list(here.ARCHS)
    for arch in here.ARCHS:
        assert cibw["linux"][f"manylinux-{arch}-image"] == here.POLICY
        (repair,) = [o["repair-wheel-command"] for o in cibw["overrides"] if o["select"] == f"*-manylinux_{arch}"]
        assert f"--plat {here.POLICY}_{arch} --only-plat" in repair


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the rewrite is of x86_64's pyconfig.h")
def test_pyconfig_rewrite_is_checked_on_the_machines_defines(tmp_path, monkeypatch):
    """make wheels checks the x86_64 header it rewrites for aarch64 against the arm64 root's of that CPython
    (make test-aarch64) where there is one: the rewrite passes, the header as it is fails on the lines the
    rewrite is for, and a size that differs fails too."""
    here = wheels_build_script()
    version = "%d.%d" % sys.version_info[:2]
    ours = pathlib.Path(sysconfig.get_paths()["include"]) / "pyconfig.h"
    monkeypatch.setattr(here, "WORK", tmp_path)
    monkeypatch.setattr(here, "DEBIAN_INCLUDE", tmp_path / "no-debian-headers")
    arm64 = tmp_path / f"arm64-root-{version}/usr/include/aarch64-linux-gnu/python{version}/pyconfig.h"
    arm64.parent.mkdir(parents=True)
    rewritten = here.aarch64_pyconfig(ours.read_text())
    arm64.write_text(rewritten)
    here.check_rewrite_against_debian(version, ours)
    for debian, names in [(ours.read_text(), "HAVE_GCC_ASM_FOR_X64, HAVE_GCC_ASM_FOR_X87, HAVE_USABLE_WCHAR_T"
                           "(, PY_SUPPORT_TIER)?"),  # the tier from 3.11 on
                          (rewritten.replace("#define SIZEOF_LONG 8", "#define SIZEOF_LONG 4"), "SIZEOF_LONG")]:
        arm64.write_text(debian)
        with pytest.raises(SystemExit, match=f"differs from .* in {names}: see aarch64_pyconfig"):
            here.check_rewrite_against_debian(version, ours)
