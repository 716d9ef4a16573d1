import dataclasses
import os

import qeltasim
from typing import Any, Mapping

FORMAT: str
VERSION: int

@dataclasses.dataclass(frozen=True)
class KeyManifest:
    """The keys a program fetched from its key pack while it was recorded.

    ``left_rotations`` lists every left rotation index (right rotations are stored as the left rotation they
    equal), bootstrapping's included; ``bootstrap_rotations`` the ones bootstrapping asked for. ``mult`` is
    also set by a product or square of ciphertexts, which relinearizes on a real scheme even where the
    simulator does not ask for the key.
    """
    enc: bool = ...
    mult: bool = ...
    conj: bool = ...
    left_rotations: tuple[int, ...] = ...
    bootstrap_rotations: tuple[int, ...] = ...
    def __post_init__(self) -> None:
        """Normalises the rotation indices (sorted, without repeats)."""
    @property
    def key_count(self) -> int:
        """The number of key files the manifest stands for."""
    def to_dict(self) -> dict[str, Any]:
        """The manifest as plain data (what save writes)."""
    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> KeyManifest:
        """A manifest from plain data, as to_dict gives it; ValueError for data that is not one."""
    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the manifest as JSON (a new file replaces the old one only once it is complete)."""
    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> KeyManifest:
        """Reads a manifest; ValueError naming the file if it is not one."""
    def generate(self, keygen: qeltasim.KeyGenerator) -> None:
        """Generates exactly these keys with a KeyGenerator (into its key pack); keygen.save(dir) then writes
        the smallest key directory the recorded program runs with.
        """
    def __or__(self, other: KeyManifest) -> KeyManifest:
        """The keys of both: what two recorded programs need together."""
    def short(self) -> str:
        """One line: the kinds of keys and the rotation indices, bootstrapping's counted apart."""
