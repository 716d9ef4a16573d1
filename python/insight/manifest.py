"""The keys a recorded program fetched, as a file, and the smallest key directory that runs it."""
from __future__ import annotations

import dataclasses
import errno
import json
import os
import stat
from typing import Any, Iterable, Mapping, Optional

from ._native import native as _native

FORMAT = "qeltasim.insight.KeyManifest"
VERSION = 1
#: The largest manifest load() reads. Every key of the largest preset (65,535 rotation indices, all of them
#: also listed as bootstrapping's) makes about 1.5 MB as save() writes it: anything beyond is not a manifest.
MAX_BYTES = 4 << 20


def _indices(values: Iterable[int], what: str) -> tuple[int, ...]:
    out = []
    for v in values:
        if isinstance(v, bool) or not isinstance(v, int) or v <= 0:
            raise ValueError(f"{what} holds {v!r}; rotation indices are positive integers")
        out.append(v)
    return tuple(sorted(set(out)))


@dataclasses.dataclass(frozen=True)
class KeyManifest:
    """The keys a program fetched from its key pack while it was recorded.

    ``left_rotations`` lists every left rotation index (right rotations are stored as the left rotation they
    equal), bootstrapping's included; ``bootstrap_rotations`` the ones bootstrapping asked for. ``mult`` is
    also set by a product or square of ciphertexts, which relinearizes on a real scheme even where the
    simulator does not ask for the key.

    ``preset`` names the parameter preset the keys are for ("FGb", ...; None when the recording saw no
    evaluator call, or calls of several presets). ``failed`` is True when the recorded run did not complete:
    a recorded call failed (a missing key among them) or the run ended by an exception, so that the keys of
    what it never reached are missing.
    """

    enc: bool = False
    mult: bool = False
    conj: bool = False
    left_rotations: tuple[int, ...] = ()
    bootstrap_rotations: tuple[int, ...] = ()
    preset: Optional[str] = None
    failed: bool = False

    def __post_init__(self) -> None:
        for name in ("enc", "mult", "conj", "failed"):
            if not isinstance(getattr(self, name), bool):
                raise TypeError(f"KeyManifest.{name} must be a bool")
        if self.preset is not None and not isinstance(self.preset, str):
            raise TypeError("KeyManifest.preset must be a preset name (str) or None")
        object.__setattr__(self, "left_rotations", _indices(self.left_rotations, "left_rotations"))
        object.__setattr__(self, "bootstrap_rotations", _indices(self.bootstrap_rotations, "bootstrap_rotations"))
        missing = set(self.bootstrap_rotations) - set(self.left_rotations)
        if missing:
            raise ValueError(f"bootstrap_rotations {sorted(missing)} are not in left_rotations")

    @property
    def key_count(self) -> int:
        """The number of key files the manifest stands for."""
        return int(self.enc) + int(self.mult) + int(self.conj) + len(self.left_rotations)

    def to_dict(self) -> dict[str, Any]:
        return {
            "format": FORMAT,
            "version": VERSION,
            "enc": self.enc,
            "mult": self.mult,
            "conj": self.conj,
            "left_rotations": list(self.left_rotations),
            "bootstrap_rotations": list(self.bootstrap_rotations),
            "preset": self.preset,
            "failed": self.failed,
        }

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> "KeyManifest":
        if not isinstance(data, Mapping) or data.get("format") != FORMAT:
            raise ValueError(f"not a key manifest (no \"format\": \"{FORMAT}\")")
        if data.get("version") != VERSION:
            raise ValueError(f"key manifest version {data.get('version')!r} is not {VERSION}")
        try:
            return cls(
                enc=data["enc"],
                mult=data["mult"],
                conj=data["conj"],
                left_rotations=tuple(data["left_rotations"]),
                bootstrap_rotations=tuple(data["bootstrap_rotations"]),
                # Manifests written before these two fields existed load as made for no preset in particular.
                preset=data.get("preset"),
                failed=data.get("failed", False),
            )
        except KeyError as e:
            raise ValueError(f"key manifest without {e.args[0]!r}") from None
        except TypeError as e:
            raise ValueError(f"key manifest field of the wrong type: {e}") from None

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the manifest as JSON, durably and atomically: the new file replaces the old one only once it
        is complete on disk, so concurrent saves leave one whole manifest. A symbolic link is followed and its
        target written; a directory, FIFO, device or socket at `path` is refused with an OSError naming it,
        and left as it is."""
        text = json.dumps(self.to_dict(), indent=2) + "\n"
        _native.save_file(os.fsdecode(os.fspath(path)), text.encode("utf-8"))

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> "KeyManifest":
        """Reads a manifest; ValueError naming the file if it is not one. Only a regular file of at most
        MAX_BYTES is read (OSError naming it otherwise): a FIFO, device or directory is not opened."""
        path = os.fspath(path)
        shown = os.fsdecode(path)
        st = os.stat(path)
        if not stat.S_ISREG(st.st_mode):
            raise OSError(errno.EINVAL, "not a regular file; a key manifest is read from regular files only", shown)
        # O_NONBLOCK: a FIFO put there since the stat must not block the open; checked again on the descriptor.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        with os.fdopen(fd, "rb") as f:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise OSError(errno.EINVAL, "not a regular file; a key manifest is read from regular files only",
                              shown)
            os.set_blocking(fd, True)
            data = f.read(MAX_BYTES + 1)
        if len(data) > MAX_BYTES:
            raise ValueError(f"{shown}: larger than {MAX_BYTES} bytes, too large for a key manifest")
        try:
            return cls.from_dict(json.loads(data.decode("utf-8")))
        except (ValueError, RecursionError) as e:
            raise ValueError(f"{shown}: {e}") from None

    def generate(self, keygen: Any) -> None:
        """Generates exactly these keys with a KeyGenerator (into its key pack); keygen.save(dir) then writes
        the smallest key directory the recorded program runs with. ValueError when the manifest was made
        for another preset than the generator's context (nothing is generated then)."""
        if self.preset is not None:
            theirs = _native.keygen_preset(keygen)
            if theirs != self.preset:
                raise ValueError(
                    f"the key manifest was made for preset {self.preset}; the key generator's context is {theirs}"
                )
        if self.enc:
            keygen.gen_enc_key()
        if self.mult:
            keygen.gen_mult_key()
        if self.conj:
            keygen.gen_conj_key()
        for index in self.left_rotations:
            keygen.gen_left_rot_key(index)

    def __or__(self, other: "KeyManifest") -> "KeyManifest":
        """The keys of both: what two recorded programs need together."""
        if not isinstance(other, KeyManifest):
            return NotImplemented
        if self.preset is not None and other.preset is not None and self.preset != other.preset:
            raise ValueError(f"key manifests of two presets ({self.preset}, {other.preset}) do not combine")
        return KeyManifest(
            self.enc or other.enc,
            self.mult or other.mult,
            self.conj or other.conj,
            self.left_rotations + other.left_rotations,
            self.bootstrap_rotations + other.bootstrap_rotations,
            self.preset if self.preset is not None else other.preset,
            self.failed or other.failed,
        )

    def short(self) -> str:
        """One line: the kinds of keys and the rotation indices, bootstrapping's counted apart."""
        kinds = [name for name in ("enc", "mult", "conj") if getattr(self, name)]
        own = [i for i in self.left_rotations if i not in set(self.bootstrap_rotations)]
        parts = [", ".join(kinds) if kinds else "no enc/mult/conj key"]
        parts.append(f"{len(self.left_rotations)} left rotation keys")
        if self.bootstrap_rotations:
            parts.append(f"{len(self.bootstrap_rotations)} of them for bootstrapping")
        if own:
            shown = ", ".join(str(i) for i in own[:12]) + (", ..." if len(own) > 12 else "")
            parts.append(f"others: {shown}")
        return "; ".join(parts)

    def __str__(self) -> str:
        return f"{self.key_count} keys: {self.short()}"
