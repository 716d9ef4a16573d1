#!/usr/bin/env bash
# The Python suite against an aarch64 wheel, under emulation (qemu-user-static through binfmt_misc) in an
# arm64 Debian root (make test-aarch64): the wheel, of the root's CPython, goes into a venv of that CPython
# that sees Debian's pytest, with the aarch64 wheels of NumPy and Matplotlib for it (Debian's are older than
# the suite needs) that this machine's pip downloads (HOST_PYTHON, default the tree's venv; AARCH64_PIP:
# requirements, default numpy and matplotlib), the tracked files of the tree beside it. Runs as root
# (chroot, mounts).
#   tools/wheels/aarch64-suite.sh ROOT WHEEL [pytest arguments...]
#   tools/wheels/aarch64-suite.sh --binfmt      (only the emulator's registration, which debootstrap needs too)
set -euo pipefail

# Executables of another architecture run through qemu; F (fix binary) lets a chroot find the emulator.
[ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 || true
grep -q '^enabled' /proc/sys/fs/binfmt_misc/qemu-aarch64 && grep -q '^flags:.*F' /proc/sys/fs/binfmt_misc/qemu-aarch64 ||
    { echo "binfmt_misc has no qemu-aarch64 entry with the F flag (apt-get install qemu-user-static)"; exit 1; }
[ "$1" = --binfmt ] && exit 0

# qemu's default CPU authenticates pointers with QARMA5, emulated at great cost: trixie's CPython, built with
# branch protection, runs Python loops 18 times slower than without it (the suite over three times). Without
# pointer authentication those instructions are no-ops, as on the aarch64 CPUs that lack it. QEMU_CPU reaches
# the emulator through binfmt_misc.
export QEMU_CPU=${QEMU_CPU:-max,pauth=off}

root=$(realpath "$1") wheel=$(realpath "$2")
shift 2
tree=$(cd "$(dirname "$0")/../.." && pwd)

# A wheel of another CPython than the root's would only fail at pip's install, with less said.
python=$(chroot "$root" python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
case "$(basename "$wheel")" in
*-cp${python/./}-cp${python/./}-*) ;;
*) echo "$(basename "$wheel") is not a wheel for the root's CPython $python ($root)"; exit 1 ;;
esac

rm -rf "$root/src" "$root/venv" "$root/deps"
mkdir -p "$root/src" "$root/deps"
git -C "$tree" ls-files -z | tar -C "$tree" --null -T - -cf - | tar -xf - -C "$root/src"
cp "$wheel" "$root/src/"
"${HOST_PYTHON:-$tree/.venv/bin/python}" -m pip download --quiet --disable-pip-version-check --only-binary :all: \
    --platform manylinux_2_28_aarch64 --platform manylinux_2_17_aarch64 --python-version "$python" --implementation cp \
    -d "$root/deps" ${AARCH64_PIP:-numpy matplotlib}
chroot "$root" python3 -m venv --system-site-packages /venv
chroot "$root" sh -c '/venv/bin/python -m pip install --quiet --disable-pip-version-check --no-index /deps/*.whl'
chroot "$root" /venv/bin/python -m pip install --quiet --no-deps --no-index "/src/$(basename "$wheel")"
chroot "$root" /venv/bin/python -c 'import platform, qeltasim; print(platform.machine(), qeltasim.__file__)'

# /proc and /dev in a mount namespace of its own: they go when the run ends, however it ends.
unshare --mount --propagation private sh -c '
    mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && root=$1 && shift &&
    exec chroot "$root" sh -c "cd /src && exec /venv/bin/python -m pytest \"\$@\"" sh "$@"' sh "$root" "$@"
