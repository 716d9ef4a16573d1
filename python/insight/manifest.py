"""The keys a recorded program fetched, as a file, and the smallest key directory that runs it."""
from __future__ import annotations

import dataclasses
import json
import os
from typing import Any, Iterable, Mapping

FORMAT = "qeltasim.insight.KeyManifest"
VERSION = 1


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
    """

    enc: bool = False
    mult: bool = False
    conj: bool = False
    left_rotations: tuple[int, ...] = ()
    bootstrap_rotations: tuple[int, ...] = ()

    def __post_init__(self) -> None:
        for name in ("enc", "mult", "conj"):
            if not isinstance(getattr(self, name), bool):
                raise TypeError(f"KeyManifest.{name} must be a bool")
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
            )
        except KeyError as e:
            raise ValueError(f"key manifest without {e.args[0]!r}") from None
        except TypeError as e:
            raise ValueError(f"key manifest field of the wrong type: {e}") from None

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the manifest as JSON (a new file replaces the old one only once it is complete)."""
        path = os.fspath(path)
        tmp = f"{path}.tmp{os.getpid()}"
        try:
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(self.to_dict(), f, indent=2)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> "KeyManifest":
        """Reads a manifest; ValueError naming the file if it is not one."""
        path = os.fspath(path)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            return cls.from_dict(json.loads(text))
        except (ValueError, RecursionError) as e:
            raise ValueError(f"{path}: {e}") from None

    def generate(self, keygen: Any) -> None:
        """Generates exactly these keys with a KeyGenerator (into its key pack); keygen.save(dir) then writes
        the smallest key directory the recorded program runs with."""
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
        return KeyManifest(
            self.enc or other.enc,
            self.mult or other.mult,
            self.conj or other.conj,
            self.left_rotations + other.left_rotations,
            self.bootstrap_rotations + other.bootstrap_rotations,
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
