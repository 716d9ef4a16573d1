import dataclasses
import os

import qeltasim
from typing import Any, Mapping

FORMAT: str
VERSION: int
MAX_BYTES: int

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
    enc: bool = ...
    mult: bool = ...
    conj: bool = ...
    left_rotations: tuple[int, ...] = ...
    bootstrap_rotations: tuple[int, ...] = ...
    preset: str | None = ...
    failed: bool = ...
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
        """Writes the manifest as JSON, durably and atomically: the new file replaces the old one only once it
        is complete on disk, so concurrent saves leave one whole manifest. A symbolic link is followed and its
        target written; a directory, FIFO, device or socket at `path` is refused with an OSError naming it,
        and left as it is."""
    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> KeyManifest:
        """Reads a manifest; ValueError naming the file if it is not one. Only a regular file of at most
        MAX_BYTES is read (OSError naming it otherwise): a FIFO, device or directory is not opened."""
    def generate(self, keygen: qeltasim.KeyGenerator) -> None:
        """Generates exactly these keys with a KeyGenerator (into its key pack); keygen.save(dir) then writes
        the smallest key directory the recorded program runs with. ValueError when the manifest was made
        for another preset than the generator's context (nothing is generated then).
        """
    def __or__(self, other: KeyManifest) -> KeyManifest:
        """The keys of both: what two recorded programs need together."""
    def short(self) -> str:
        """One line: the kinds of keys and the rotation indices, bootstrapping's counted apart."""
