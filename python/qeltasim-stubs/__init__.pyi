# Type stubs of the qeltasim extension module (PEP 561), for editors and type checkers.
# tests/python/test_stubs.py compares them with the built module; keep them in step with the bindings.
from collections.abc import Iterator, Sequence
from typing import Any, ClassVar, overload

import numpy as np
import numpy.typing as npt

from . import math as math

__version__: str
# Without math: a star import leaves the standard module of that name alone.
__all__ = [
    "make_context",
    "make_context_from_file",
    "save_context_to_file",
    "get_log_full_slots",
    "make_bootstrappable",
    "Context",
    "ParameterPreset",
    "DeviceType",
    "Message",
    "Plaintext",
    "Ciphertext",
    "Iphertext",
    "SecretKey",
    "KeyGenerator",
    "KeyPack",
    "Decryptor",
    "Encryptor",
    "EnDecoder",
    "HomEvaluator",
]

def make_context(preset: ParameterPreset) -> Context:
    """make a context based on a given parameter preset

    Every object of a program is made for one context, and objects of different contexts do not mix. On a
    bootstrappable preset (FV, FG and FT), call `make_bootstrappable` before generating keys.

    Raises:
        ValueError: "Need to specify some parameters in order to use CUSTOM parameters." for
            `ParameterPreset.CUSTOM`, which only a context file gives.
        TypeError: `preset` is not a `ParameterPreset`.
    """
def make_context_from_file(file_path: str) -> Context:
    """make a context from file

    Reads the 60-byte parameter block that `save_context_to_file` writes (a `CUSTOM` preset comes this way).
    The context read is not bootstrap ready: call `make_bootstrappable` again.

    Raises:
        ValueError: `[makeContextFromFile] Cannot open <file_path>`; "[Parameter] Invalid logDimension",
            "[Parameter] Invalid chainLength" or "[Parameter] gadgetRank should divide chainLength" for a
            custom block out of range.
        RuntimeError: a file cut short ("Failed to read 8 bytes from input stream! Read 0").
    """
def save_context_to_file(context: Context, file_path: str) -> None:
    """save the context to file

    Writes the 60-byte parameter block, durably and atomically (a failed save leaves the previous file whole).
    Whether the context is bootstrap ready is not saved.

    Raises:
        ValueError: `[saveContextToFile] Cannot open <file_path>`.
    """
def get_log_full_slots(context: Context) -> int:
    """get log full slots from the context

    log2 of the most slots a ciphertext of this context holds (15 for FGb): half the ring dimension.
    """
def make_bootstrappable(context: Context) -> None:
    """make the context bootstrappable.

    Switches bootstrapping on for every holder of the context. Call it before generating keys: only then does
    `KeyGenerator.gen_rot_key_bundle` add the rotation keys bootstrapping needs. It costs no level.

    Raises:
        ValueError: "[makeBootstrappable] Bootstrap is not supported for this parameter." on the ST, SS and
            SD presets.
    """

class Context:
    """The parameters every object of a program shares. No constructor: made by `make_context` or
    `make_context_from_file`. A copy is the context itself; a pickle holds its parameter block and whether it
    is bootstrap ready.
    """
    @property
    def is_bootstrappable_parameter(self) -> bool:
        """Whether the preset can bootstrap at all (FV, FG and FT presets)."""
    @property
    def is_bootstrap_ready(self) -> bool:
        """Whether `make_bootstrappable` has been called on this context."""
    @property
    def get_parameter_name(self) -> str:
        """The preset's name ("FGb"), a property although its name reads like a method."""
    def __copy__(self) -> Context:
        """The context itself: contexts are shared, never copied."""
    def __deepcopy__(self, memo: dict[int, object]) -> Context:
        """The context itself: contexts are shared, never copied."""
    def __reduce__(self) -> tuple[object, tuple[bytes, bool]]:
        """Pickles as the parameter block and the bootstrap-ready flag; objects pickled together arrive sharing one
        context.
        """

class ParameterPreset:
    """The parameter presets. `FVa`, `FVb`, `FVc`, `FGa`, `FGb`, `FTa`, `FTb` can bootstrap (`FTa`, `FTb`
    without the extended form); `ST19`, `ST14`, `ST11`, `ST8`, `ST7`, `SS7`, `SD3` cannot; `CUSTOM` comes only
    from a context file. Encryption levels: FVa 29, FVb 14, FVc 13, FGa 9, FGb 12, FTa 8, FTb 4, ST19 19,
    ST14 14, ST11 11, ST8 8, ST7 7, SS7 7, SD3 3.
    """
    FVa: ClassVar[ParameterPreset]  # value = 0
    FVb: ClassVar[ParameterPreset]  # value = 1
    FVc: ClassVar[ParameterPreset]  # value = 14
    FGa: ClassVar[ParameterPreset]  # value = 2
    FGb: ClassVar[ParameterPreset]  # value = 3
    FTa: ClassVar[ParameterPreset]  # value = 4
    FTb: ClassVar[ParameterPreset]  # value = 5
    ST19: ClassVar[ParameterPreset]  # value = 6
    ST14: ClassVar[ParameterPreset]  # value = 7
    ST11: ClassVar[ParameterPreset]  # value = 8
    ST8: ClassVar[ParameterPreset]  # value = 9
    ST7: ClassVar[ParameterPreset]  # value = 10
    SS7: ClassVar[ParameterPreset]  # value = 11
    SD3: ClassVar[ParameterPreset]  # value = 12
    CUSTOM: ClassVar[ParameterPreset]  # value = 13
    __members__: ClassVar[dict[str, ParameterPreset]]
    def __init__(self, value: int) -> None:
        """The member whose value is `value`."""
    @property
    def name(self) -> str:
        """The member's name, as in the class (`"FGb"`)."""
    @property
    def value(self) -> int:
        """The member's integer value."""
    def __int__(self) -> int:
        """The member's value."""
    def __index__(self) -> int:
        """The member's value, so a member serves where an integer index is expected."""
    def __eq__(self, other: object) -> bool:
        """Equal to the same member, or to an integer of its value."""
    def __ne__(self, other: object) -> bool:
        """The negation of `==`."""
    def __lt__(self, other: ParameterPreset) -> bool:
        """Members order by value."""
    def __gt__(self, other: ParameterPreset) -> bool:
        """Members order by value."""
    def __le__(self, other: ParameterPreset) -> bool:
        """Members order by value."""
    def __ge__(self, other: ParameterPreset) -> bool:
        """Members order by value."""
    def __hash__(self) -> int:
        """The hash of the value."""
    def __repr__(self) -> str:
        """`<ParameterPreset.NAME: value>`."""
    def __str__(self) -> str:
        """`ParameterPreset.NAME`."""
    def __getstate__(self) -> int:
        """The value, for pickle."""
    def __setstate__(self, state: int) -> None:
        """Restores the member of that value."""
    def __reduce__(self) -> tuple[object, tuple[int]]:
        """Pickles as the class and the value, so the member arrives as itself."""

class DeviceType:
    """Where an object's data lives. `to_device()` and `to_host()` only change the tag (the simulator keeps
    everything in memory); operands of one operation must agree.
    """
    CPU: ClassVar[DeviceType]  # value = 0
    GPU: ClassVar[DeviceType]  # value = 1
    UNDEFINED: ClassVar[DeviceType]  # value = 2
    __members__: ClassVar[dict[str, DeviceType]]
    def __init__(self, value: int) -> None:
        """The member whose value is `value`."""
    @property
    def name(self) -> str:
        """The member's name, as in the class (`"CPU"`)."""
    @property
    def value(self) -> int:
        """The member's integer value."""
    def __int__(self) -> int:
        """The member's value."""
    def __index__(self) -> int:
        """The member's value, so a member serves where an integer index is expected."""
    def __eq__(self, other: object) -> bool:
        """Equal to the same member, or to an integer of its value."""
    def __ne__(self, other: object) -> bool:
        """The negation of `==`."""
    def __lt__(self, other: DeviceType) -> bool:
        """Members order by value."""
    def __gt__(self, other: DeviceType) -> bool:
        """Members order by value."""
    def __le__(self, other: DeviceType) -> bool:
        """Members order by value."""
    def __ge__(self, other: DeviceType) -> bool:
        """Members order by value."""
    def __hash__(self) -> int:
        """The hash of the value."""
    def __repr__(self) -> str:
        """`<DeviceType.NAME: value>`."""
    def __str__(self) -> str:
        """`DeviceType.NAME`."""
    def __getstate__(self) -> int:
        """The value, for pickle."""
    def __setstate__(self, state: int) -> None:
        """Restores the member of that value."""
    def __reduce__(self) -> tuple[object, tuple[int]]:
        """Pickles as the class and the value, so the member arrives as itself."""

class Message:
    """A vector of 2^k complex slot values in the clear: what is encoded, encrypted and decrypted, and an operand
    of the evaluator (levels play no part for messages). NumPy is needed only for `to_numpy()` and arrays.
    """
    @overload
    def __init__(self) -> None:
        """default constructor

        An empty message (no slots), which a decryption or a load fills.
        """
    @overload
    def __init__(self, log_slots: int) -> None:
        """construct a dummy message based on a given log_slots.

        2^log_slots zeros.

        Raises:
            ValueError: log_slots of 64 or more ("[Message] log slots 64 is too large: ...").
            TypeError: a negative, bool or non-integer log_slots.
        """
    @overload
    def __init__(self, log_slots: int, initial: complex) -> None:
        """construct a dummy message based on given log_slots and initial

        2^log_slots copies of `initial`.

        Raises:
            ValueError: log_slots of 64 or more.
            TypeError: a negative, bool or non-integer log_slots.
        """
    @overload
    def __init__(self, msg: Message) -> None:
        """copying

        A copy of `msg`'s values.
        """
    @overload
    def __init__(self, values: Sequence[complex] | npt.NDArray[Any]) -> None:
        """The values of a sequence of numbers or a one-dimensional NumPy array (complex, real, integer or bool);
        an empty sequence gives an empty message.

        Raises:
            ValueError: a count that is not a power of two ("a message holds 2^k values; got 6 — pad to 8"): encoded,
                it would overlap its own replicas.
            TypeError: an item that is not a number, or an array of more than one dimension or of strings.
        """
    def is_empty(self) -> bool:
        """Whether the message holds no slots."""
    def save(self, file_path: str) -> None:
        """Writes the message file (its length, then the values), durably and atomically.

        Raises:
            RuntimeError: `[Save message] <file_path> File open error.`.
        """
    def load(self, file_path: str) -> None:
        """Replaces the values with those of a message file, all or nothing: a failed load leaves the message as it
        was.

        Raises:
            RuntimeError: `[Load message] <file_path> File open error.` (a missing or non-regular file); a file cut
                short ("Failed to read 8 bytes from input stream! Read 1").
            ValueError: a file whose log_slots is 64 or more.
        """
    def __len__(self) -> int:
        """The number of slots."""
    def __setitem__(self, idx: int, value: complex) -> None:
        """Sets one slot; a negative index counts from the end.

        Raises:
            IndexError: "[Message] index 8 is out of range for 8 slots".
        """
    @overload
    def __getitem__(self, idx: int) -> complex:
        """One slot; a negative index counts from the end.

        Raises:
            IndexError: "[Message] index 8 is out of range for 8 slots".
        """
    @overload
    def __getitem__(self, slice: slice) -> list[complex]:
        """The slots of a slice, as a list."""
    def __iter__(self) -> Iterator[complex]:
        """The slot values in order (following the current length if the message is reloaded meanwhile)."""
    def __repr__(self) -> str:
        """The values as `[ (0.500000+0.000000j), ... ]`; an empty message prints `[ ]`."""
    @property
    def log_slots(self) -> int:
        """log2 of the number of slots.

        Raises:
            ValueError: "[Message::getLogSlots] an empty message has no log slots".
        """
    def to_numpy(self) -> npt.NDArray[np.complex128]:
        """A complex128 copy of the values (one copy, no loop over the slots)."""
    def __copy__(self) -> Message:
        """A copy through the copy constructor."""
    def __deepcopy__(self, memo: dict[int, object]) -> Message:
        """A copy through the copy constructor."""
    def __reduce__(self) -> tuple[object, tuple[bytes]]:
        """Pickles as the message file's bytes, bit for bit.

        An instance of a Python subclass pickles, copies and deep-copies as that subclass, with its attributes.
        """
    def __array__(self, dtype: object = None, copy: bool | None = None) -> npt.NDArray[Any]:
        """The values for `np.asarray(msg)`, at the cost of `to_numpy()`; `dtype` converts them."""

class Plaintext:
    """An encoded message: slot values with a level and a device, made by `EnDecoder.encode` or a decryption
    into a plaintext. Operand of `add`, `sub`, `mult` and `mult_without_rescale` with a ciphertext (its
    level plays no part) and input of `Encryptor.encrypt`.
    """
    @overload
    def __init__(self, context: Context) -> None:
        """construct a dummy plaintext

        A plaintext of zeros at level chainLength − 1 with one slot (log_slots 0).
        """
    @overload
    def __init__(self, context: Context, log_slots: int) -> None:
        """construct a dummy plaintext based on a given log_slots

        A plaintext of 2^log_slots zeros at level chainLength − 1.
        """
    @overload
    def __init__(self, ptxt: Plaintext) -> None:
        """copying

        A copy of `ptxt` sharing its context.
        """
    def to_device(self) -> None:
        """Tags the plaintext as held on the device (`DeviceType.GPU`); the values stay as they are."""
    def to_host(self) -> None:
        """Tags the plaintext as held on the host (`DeviceType.CPU`)."""
    def save(self, file_path: str) -> None:
        """Writes the plaintext file (parameter block, level, log slots, values), durably and atomically.

        Raises:
            RuntimeError: `[Save plaintext] <file_path> File open error.`.
        """
    def load(self, file_path: str) -> None:
        """Replaces the plaintext with a plaintext file of the same context, all or nothing.

        Raises:
            RuntimeError: `[Load plaintext] <file_path> File open error.`; "[Parameter] different parameter preset"
                (or another field) for a file of another context; a file cut short.
        """
    def __len__(self) -> int:
        """The number of values held (2^log_slots, or the full slots for an encoded message)."""
    def __repr__(self) -> str:
        """The level, log slots and values."""
    @property
    def log_slots(self) -> int:
        """log2 of the number of slots. Setting it changes the bookkeeping only.

        Raises:
            ValueError: a value of 64 or more.
        """
    @log_slots.setter
    def log_slots(self, value: int) -> None: ...
    @property
    def level(self) -> int:
        """The level: the encryption level after `encode(msg)`, the level given to `encode(msg, level)`."""
    @property
    def device_type(self) -> DeviceType:
        """`DeviceType.CPU` or `DeviceType.GPU`."""
    def __copy__(self) -> Plaintext:
        """A copy that shares the context: copy.copy and copy.deepcopy use the copy constructor."""
    def __deepcopy__(self, memo: dict[int, object]) -> Plaintext:
        """A copy that shares the context: copy.copy and copy.deepcopy use the copy constructor."""
    def __reduce__(self) -> tuple[object, tuple[Context, bytes, DeviceType]]:
        """Pickles as the context, the plaintext file's bytes and the device.

        An instance of a Python subclass pickles, copies and deep-copies as that subclass, with its attributes.
        """

class Ciphertext:
    """An encrypted vector (values kept in the clear) with its level, rescale counter, log slots and device.
    Every evaluator operation reads and writes these; a result object may also be an operand.
    """
    @overload
    def __init__(self, context: Context) -> None:
        """construct a dummy ciphertext

        A ciphertext of zeros at level chainLength − 1 with one slot, to be written by an operation.
        """
    @overload
    def __init__(self, context: Context, log_slots: int) -> None:
        """construct a dummy ciphertext based on given log_slots

        A ciphertext of 2^log_slots zeros at level chainLength − 1.
        """
    @overload
    def __init__(self, ctxt: Ciphertext) -> None:
        """copying

        A copy of `ctxt` sharing its context.
        """
    def to_device(self) -> None:
        """Tags the ciphertext as held on the device (`DeviceType.GPU`); operands must agree."""
    def to_host(self) -> None:
        """Tags the ciphertext as held on the host (`DeviceType.CPU`)."""
    def save(self, file_path: str) -> None:
        """Writes the ciphertext file (parameter block, bookkeeping, values), durably and atomically.

        Raises:
            RuntimeError: `[Save ciphertext] <file_path> File open error.`.
        """
    def load(self, file_path: str) -> None:
        """Replaces the ciphertext with a ciphertext file of the same context, all or nothing.

        Raises:
            RuntimeError: `[Load ciphertext] <file_path> File open error.`; "[Parameter] different parameter
                preset" (or another field) for a file of another context; a file cut short.
            ValueError: a file whose log_slots is 64 or more.
        """
    def __len__(self) -> int:
        """The number of values held."""
    def __repr__(self) -> str:
        """`(level: 24, log(num slots): 1, data: [ ... ])`."""
    @property
    def log_slots(self) -> int:
        """log2 of the number of slots. Setting it changes the bookkeeping only.

        Raises:
            ValueError: "[Ciphertext::setLogSlots] log slots 70 is too large: ..." for 64 or more.
        """
    @log_slots.setter
    def log_slots(self, value: int) -> None: ...
    @property
    def rescale_counter(self) -> int:
        """Products not yet rescaled: `mult_without_rescale` and `tensor` add one, `rescale` takes one away.
        `decrypt` refuses a positive counter; `add` and `sub` need equal counters. It may be set.
        """
    @rescale_counter.setter
    def rescale_counter(self, value: int) -> None: ...
    @property
    def level(self) -> int:
        """The level: how many more rescalings the ciphertext can take before it must be bootstrapped."""
    @property
    def current_prime(self) -> int:
        """Not simulated.

        Raises:
            RuntimeError: "[Ciphertext::getCurrentPrime] no current prime in qeltasim".
        """
    @property
    def current_scale_factor(self) -> float:
        """Not simulated.

        Raises:
            RuntimeError: "[Ciphertext::gerCurrentScaleFactor] no current scale factor in qeltasim".
        """
    @property
    def device_type(self) -> DeviceType:
        """`DeviceType.CPU` or `DeviceType.GPU`."""
    def __copy__(self) -> Ciphertext:
        """A copy that shares the context: copy.copy and copy.deepcopy use the copy constructor."""
    def __deepcopy__(self, memo: dict[int, object]) -> Ciphertext:
        """A copy that shares the context: copy.copy and copy.deepcopy use the copy constructor."""
    def __reduce__(self) -> tuple[object, tuple[Context, bytes, DeviceType]]:
        """Pickles as the context, the ciphertext file's bytes and the device.

        An instance of a Python subclass pickles, copies and deep-copies as that subclass, with its attributes.
        """

class Iphertext:
    """The unrelinearized product that `HomEvaluator.tensor` writes; `relinearize` turns it into a ciphertext.
    `add`, `sub` and `negate` take iphertexts of the same level.
    """
    @overload
    def __init__(self, context: Context) -> None:
        """construct a dummy iphertext

        An iphertext of zeros at level chainLength − 1, to be written by `tensor`.
        """
    @overload
    def __init__(self, context: Context, log_slots: int) -> None:
        """construct a dummy iphertext based on a given log_slots

        An iphertext of 2^log_slots zeros at level chainLength − 1.
        """
    @overload
    def __init__(self, itxt: Iphertext) -> None:
        """copying

        A copy of `itxt` sharing its context.
        """
    def __len__(self) -> int:
        """The number of values held."""
    @property
    def rescale_counter(self) -> int:
        """Products not yet rescaled (one more than the operands' after `tensor`). It may be set."""
    @rescale_counter.setter
    def rescale_counter(self, value: int) -> None: ...
    @property
    def log_slots(self) -> int:
        """log2 of the number of slots."""
    @property
    def level(self) -> int:
        """The level, that of the operands of `tensor`."""
    def __copy__(self) -> Iphertext:
        """A copy that shares the context: copy.copy and copy.deepcopy use the copy constructor."""
    def __deepcopy__(self, memo: dict[int, object]) -> Iphertext:
        """A copy that shares the context: copy.copy and copy.deepcopy use the copy constructor."""
    def __reduce__(self) -> tuple[object, tuple[Context, bytes, DeviceType]]:
        """Pickles as the context, the bytes of a ciphertext file of the same fields and the device.

        An instance of a Python subclass pickles, copies and deep-copies as that subclass, with its attributes.
        """

class SecretKey:
    """The secret key of a context: encrypts and decrypts, and a `KeyGenerator` derives the public keys from it."""
    @overload
    def __init__(self, context: Context) -> None:
        """construct a dummy secret key from context

        A new secret key for the context.
        """
    @overload
    def __init__(self, context: Context, key_file_path: str) -> None:
        """load secret key from file

        Raises:
            RuntimeError: `[Load Secret Key] <key_file_path> File open error.`; "[Parameter] different parameter
                preset" (or another field) for a key of another context; "[Load Secret Key] wrong key ID." for a
                file of another kind.
        """
    def save(self, key_file_path: str) -> None:
        """Writes the secret key file, durably and atomically.

        Raises:
            RuntimeError: `[Save Secret Key] <key_file_path> File open error.`.
        """
    def __copy__(self) -> SecretKey:
        """A copy of the key sharing its context."""
    def __deepcopy__(self, memo: dict[int, object]) -> SecretKey:
        """A copy of the key sharing its context."""
    def __reduce__(self) -> tuple[object, tuple[Context, bytes]]:
        """Pickles as the context and the key file's bytes.

        An instance of a Python subclass pickles, copies and deep-copies as that subclass, with its attributes.
        """

class KeyGenerator:
    """Makes the public keys of a secret key into a key pack (its own, or one given), and saves them into a key
    directory.
    """
    @overload
    def __init__(self, context: Context, sk: SecretKey) -> None:
        """construct a key generator

        The keys go into a new key pack (the `keypack` property).

        Raises:
            TypeError: a `None` context or key.
        """
    @overload
    def __init__(self, context: Context, sk: SecretKey, pack: KeyPack) -> None:
        """construct a key generator from an existing keypack

        The keys go into `pack`, which may already hold some or read them from its key directory.
        """
    def gen_enc_key(self) -> None:
        """The encryption key, which `Encryptor.encrypt` with a key pack needs."""
    def gen_mult_key(self) -> None:
        """The multiplication key: `relinearize` and bootstrapping need it."""
    def gen_conj_key(self) -> None:
        """The conjugation key: `conjugate`, `kill_imag` and some approximations need it."""
    def gen_left_rot_key(self, rot_idx: int) -> None:
        """The key of a left rotation by rot_idx slots.

        Raises:
            ValueError: "Wrong rotation index" for 0 or an index not below the full slot count.
        """
    def gen_right_rot_key(self, rot_idx: int) -> None:
        """The key of a right rotation by rot_idx slots (the left rotation key of full slots − rot_idx).

        Raises:
            ValueError: "Wrong rotation index" for 0 or an index not below the full slot count.
        """
    def gen_rot_key_bundle(self) -> None:
        """Left and right rotation keys of every power of two, plus the rotation keys bootstrapping needs when the
        context is bootstrap ready (so call `make_bootstrappable` first).
        """
    def gen_common_keys(self) -> None:
        """The encryption, multiplication and conjugation keys and the rotation-key bundle."""
    def save(self, key_dir_path: str) -> None:
        """Writes the keys into `key_dir_path/PK/` (`EncKey.bin`, `MultKey.bin`, `ConjKey.bin`, `RotKey<k>.bin`),
        each file durably and all of them put in place together. Keys the pack could still read from its previous
        key directory are loaded and written too, so the new directory holds every key the pack reaches.
        """
    def flush(self) -> None:
        """Drops the keys held in memory by the generator's key pack; those in its key directory stay readable."""
    @property
    def keypack(self) -> KeyPack:
        """The key pack the keys go into."""
    def __reduce__(self) -> tuple:
        """Refused: a KeyGenerator has no pickle. TypeError "cannot pickle 'qeltasim.KeyGenerator' object", as for
        every protocol and for copy.copy and copy.deepcopy.
        """
    def __reduce_ex__(self, protocol: object) -> tuple:
        """Refused for every protocol, with the TypeError of `__reduce__`; a Python subclass that defines
        `__reduce__` is reduced by it.
        """

class KeyPack:
    """The public keys an evaluator and an encryptor use. A pack made from a key directory reads each key from
    its file the first time it is needed; a key whose file is missing, or whose load fails, is not held, and
    the operation that needs it raises that key's error.
    """
    @overload
    def __init__(self, context: Context) -> None:
        """construct a keypack

        An empty pack, which a `KeyGenerator` fills.
        """
    @overload
    def __init__(self, context: Context, key_dir_path: str) -> None:
        """construct a keypack with a directory for saved keys

        A pack that reads its keys lazily from `key_dir_path/PK/`.

        Raises:
            RuntimeError: `Cannot find path <key_dir_path>`.
        """
    def load_enc_key(self) -> None:
        """Reads the encryption key now, if its file is there (a missing one leaves it not held)."""
    def load_mult_key(self) -> None:
        """Reads the multiplication key now, if its file is there."""
    def load_left_rot_key(self, rot_idx: int) -> None:
        """Reads the left rotation key of rot_idx now, if its file is there."""
    def load_right_rot_key(self, rot_idx: int) -> None:
        """Reads the right rotation key of rot_idx (the left one of full slots − rot_idx) now, if its file is there."""
    def load_conj_key(self) -> None:
        """Reads the conjugation key now, if its file is there."""
    def is_enc_key_loaded(self) -> bool:
        """Whether the encryption key is held."""
    def is_mult_key_loaded(self) -> bool:
        """Whether the multiplication key is held."""
    def is_left_rot_key_loaded(self, rot_idx: int) -> bool:
        """Whether the left rotation key of rot_idx is held."""
    def is_right_rot_key_loaded(self, rot_idx: int) -> bool:
        """Whether the right rotation key of rot_idx is held."""
    def is_conj_key_loaded(self) -> bool:
        """Whether the conjugation key is held."""
    def __reduce__(self) -> tuple:
        """Refused: a KeyPack has no pickle. TypeError "cannot pickle 'qeltasim.KeyPack' object", as for
        every protocol and for copy.copy and copy.deepcopy.
        """
    def __reduce_ex__(self, protocol: object) -> tuple:
        """Refused for every protocol, with the TypeError of `__reduce__`; a Python subclass that defines
        `__reduce__` is reduced by it.
        """

class Decryptor:
    """Decrypts ciphertexts with the secret key."""
    def __init__(self, context: Context) -> None:
        """construct a decryptor from context"""
    @overload
    def decrypt(self, ctxt: Ciphertext, sk: SecretKey, msg: Message) -> None:
        """Decrypts into a message of the ciphertext's log slots: the average of the copies the encoding repeated
        across the slots.

        Raises:
            RuntimeError: "[decrypt] Ciphertext requires rescaling." for a positive rescale counter.
            ValueError: a ciphertext whose log_slots exceeds the context's full slots.
        """
    @overload
    def decrypt(self, ctxt: Ciphertext, sk: SecretKey, ptxt: Plaintext) -> None:
        """Decrypts into a plaintext (the ciphertext's level and values).

        Raises:
            RuntimeError: "[decrypt] Ciphertext requires rescaling." for a positive rescale counter.
        """
    def __reduce__(self) -> tuple:
        """Refused: a Decryptor has no pickle. TypeError "cannot pickle 'qeltasim.Decryptor' object", as for
        every protocol and for copy.copy and copy.deepcopy.
        """
    def __reduce_ex__(self, protocol: object) -> tuple:
        """Refused for every protocol, with the TypeError of `__reduce__`; a Python subclass that defines
        `__reduce__` is reduced by it.
        """

class Encryptor:
    """Encrypts messages and plaintexts with the secret key or a key pack's encryption key."""
    def __init__(self, context: Context) -> None:
        """construct an encryptor from context"""
    @overload
    def encrypt(self, msg: Message, sk: SecretKey, ctxt: Ciphertext) -> None:
        """Encodes the message at the context's encryption level (its values repeated across the slots) and
        encrypts it; the ciphertext's rescale counter is 0.

        Raises:
            ValueError: "[Encode] Message size is too large." for an empty message or more slots than the context has.
        """
    @overload
    def encrypt(self, msg: Message, pack: KeyPack, ctxt: Ciphertext) -> None:
        """As with the secret key, with the pack's encryption key.

        Raises:
            RuntimeError: "[Encryption] There is no encryption key." when the pack holds none.
            ValueError: "[Encode] Message size is too large.".
        """
    @overload
    def encrypt(self, ptxt: Plaintext, sk: SecretKey, ctxt: Ciphertext) -> None:
        """Encrypts a plaintext at its own level."""
    @overload
    def encrypt(self, ptxt: Plaintext, pack: KeyPack, ctxt: Ciphertext) -> None:
        """Encrypts a plaintext at its own level with the pack's encryption key.

        Raises:
            RuntimeError: "[Encryption] There is no encryption key." when the pack holds none.
        """
    def __reduce__(self) -> tuple:
        """Refused: an Encryptor has no pickle. TypeError "cannot pickle 'qeltasim.Encryptor' object", as for
        every protocol and for copy.copy and copy.deepcopy.
        """
    def __reduce_ex__(self, protocol: object) -> tuple:
        """Refused for every protocol, with the TypeError of `__reduce__`; a Python subclass that defines
        `__reduce__` is reduced by it.
        """

class EnDecoder:
    """Encodes messages into plaintexts and decodes them back."""
    def __init__(self, context: Context) -> None:
        """construct an endecoder from context"""
    @overload
    def encode(self, msg: Message, level: int) -> Plaintext:
        """encode the message to target level

        The values repeated across the slots, at `level`.

        Raises:
            ValueError: "[Encode] Message size is too large." for an empty message or more slots than the context has.
        """
    @overload
    def encode(self, msg: Message) -> Plaintext:
        """Encodes at the context's encryption level.

        Raises:
            ValueError: "[Encode] Message size is too large.".
        """
    def decode(self, ptxt: Plaintext) -> Message:
        """The message of the plaintext's log slots (the average of the repeated copies).

        Raises:
            ValueError: "[decode] log slots 40 is above the context's full log slots 15".
        """
    def __reduce__(self) -> tuple:
        """Refused: an EnDecoder has no pickle. TypeError "cannot pickle 'qeltasim.EnDecoder' object", as for
        every protocol and for copy.copy and copy.deepcopy.
        """
    def __reduce_ex__(self, protocol: object) -> tuple:
        """Refused for every protocol, with the TypeError of `__reduce__`; a Python subclass that defines
        `__reduce__` is reduced by it.
        """

class HomEvaluator:
    """The homomorphic operations. Each writes its result into an object the caller passes, which may also be an
    operand; only the keys an operation needs are read, the first time it needs them. Operations on messages
    use the same formulas, without levels. Operands on different devices raise
    `RuntimeError("Operands have different device types.")`.
    """
    @overload
    def __init__(self, context: Context, key_dir_path: str) -> None:
        """construct a homevaluator from context and key_dir_path

        An evaluator whose key pack reads keys lazily from `key_dir_path/PK/`.

        Raises:
            RuntimeError: `Cannot find path <key_dir_path>`.
        """
    @overload
    def __init__(self, context: Context, pack: KeyPack) -> None:
        """construct a homevaluator from context and keypack

        An evaluator using the keys of `pack` (shared, not copied).
        """
    @overload
    def negate(self, op: Message, res: Message) -> None:
        """-op, slot by slot."""
    @overload
    def negate(self, op: Iphertext, res: Iphertext) -> None:
        """-op. Costs no level."""
    @overload
    def negate(self, op: Ciphertext, res: Ciphertext) -> None:
        """-op. Costs no level."""
    @overload
    def add(self, op1: Message, cnst: complex, res: Message) -> None:
        """The sum of a message and a constant, slot by slot."""
    @overload
    def add(self, op1: Message, op2: Message, res: Message) -> None:
        """The sum of two messages, slot by slot.

        Raises:
            ValueError: "Two operands have different logSlots" for different lengths or an empty message.
        """
    @overload
    def add(self, op1: Iphertext, op2: Iphertext, res: Iphertext) -> None:
        """The sum of two iphertexts. Costs no level.

        Raises:
            RuntimeError: "[add] Two Iphertexts must have the same level.".
        """
    @overload
    def add(self, op1: Ciphertext, cnst: complex, res: Ciphertext) -> None:
        """The sum with a constant in every slot. Costs no level."""
    @overload
    def add(self, op1: Ciphertext, op2: Message, res: Ciphertext) -> None:
        """The sum with a message spread as the encoder spreads it. Costs no level.

        Raises:
            ValueError: "Two operands have different logSlots".
        """
    @overload
    def add(self, op1: Ciphertext, op2: Plaintext, res: Ciphertext) -> None:
        """The sum with a plaintext (its level plays no part). Costs no level.

        Raises:
            ValueError: "Two operands have different logSlots".
        """
    @overload
    def add(self, op1: Ciphertext, op2: Ciphertext, res: Ciphertext) -> None:
        """The sum of two ciphertexts, at the lower of their levels. Costs no level.

        Raises:
            ValueError: "Two operands have different logSlots"; "Two operands have different RescaleCounter".
        """
    @overload
    def sub(self, op1: Message, cnst: complex, res: Message) -> None:
        """The difference of a message and a constant, slot by slot."""
    @overload
    def sub(self, op1: Message, op2: Message, res: Message) -> None:
        """The difference of two messages, slot by slot.

        Raises:
            ValueError: "Two operands have different logSlots" for different lengths or an empty message.
        """
    @overload
    def sub(self, op1: Iphertext, op2: Iphertext, res: Iphertext) -> None:
        """The difference of two iphertexts. Costs no level.

        Raises:
            RuntimeError: "[sub] Two Iphertexts must have the same level.".
        """
    @overload
    def sub(self, op1: Ciphertext, cnst: complex, res: Ciphertext) -> None:
        """The difference with a constant in every slot. Costs no level."""
    @overload
    def sub(self, op1: Ciphertext, op2: Message, res: Ciphertext) -> None:
        """The difference with a message spread as the encoder spreads it. Costs no level.

        Raises:
            ValueError: "Two operands have different logSlots".
        """
    @overload
    def sub(self, op1: Ciphertext, op2: Plaintext, res: Ciphertext) -> None:
        """The difference with a plaintext (its level plays no part). Costs no level.

        Raises:
            ValueError: "Two operands have different logSlots".
        """
    @overload
    def sub(self, op1: Ciphertext, op2: Ciphertext, res: Ciphertext) -> None:
        """The difference of two ciphertexts, at the lower of their levels. Costs no level.

        Raises:
            ValueError: "Two operands have different logSlots"; "Two operands have different RescaleCounter".
        """
    @overload
    def mult(self, op1: Message, cnst: complex, res: Message) -> None:
        """The product of a message and a constant, slot by slot."""
    @overload
    def mult(self, op1: Message, op2: Message, res: Message) -> None:
        """The product of two messages, slot by slot.

        Raises:
            ValueError: "Two operands have different logSlots" for different lengths or an empty message.
        """
    @overload
    def mult(self, op1: Ciphertext, cnst: complex, res: Ciphertext) -> None:
        """The product with a constant. A constant within 1e-8 of a Gaussian integer (3, 2 − 5j) costs no level;
        any other costs one (rescaled).

        Raises:
            ValueError: "[mult] The level of ciphertext is zero" when a level is needed at level 0.
        """
    @overload
    def mult(self, op1: Ciphertext, op2: Message, res: Ciphertext) -> None:
        """The product with a message spread as the encoder spreads it. Costs one level.

        Raises:
            ValueError: "[mult] The level of ciphertext is zero"; "Two operands have different logSlots".
        """
    @overload
    def mult(self, op1: Ciphertext, op2: Plaintext, res: Ciphertext) -> None:
        """The product with a plaintext. Costs one level.

        Raises:
            ValueError: "[mult] The level of ciphertext is zero"; "Two operands have different logSlots".
        """
    @overload
    def mult(self, op1: Ciphertext, op2: Ciphertext, res: Ciphertext) -> None:
        """The product of two ciphertexts, relinearized and rescaled: one level below the lower of the two.

        Raises:
            RuntimeError: "[mult] level of Ciphertext is zero." when either is at level 0.
            ValueError: "Two operands have different logSlots".
        """
    @overload
    def i_mult(self, op: Message, res: Message) -> None:
        """i·op, slot by slot."""
    @overload
    def i_mult(self, op: Ciphertext, res: Ciphertext) -> None:
        """i·op. Costs no level."""
    @overload
    def square(self, op: Message, res: Message) -> None:
        """op², slot by slot."""
    @overload
    def square(self, op: Ciphertext, res: Ciphertext) -> None:
        """op², relinearized and rescaled. Costs one level.

        Raises:
            RuntimeError: "[square] level of ciphertext is zero.".
        """
    @overload
    def left_rotate(self, op: Message, rot_idx: int, res: Message) -> None:
        """The slots moved rot_idx places to the left, cyclically."""
    @overload
    def left_rotate(self, op: Ciphertext, rot_idx: int, res: Ciphertext) -> None:
        """The slots moved rot_idx places to the left, cyclically. Costs no level. Needs the left rotation key of
        rot_idx, or keys of powers of two to compose it from.

        Raises:
            ValueError: `[Load Rotation Key] no left rotation key for index <k>` for a missing key.
        """
    @overload
    def right_rotate(self, op: Message, rot_idx: int, res: Message) -> None:
        """The slots moved rot_idx places to the right, cyclically."""
    @overload
    def right_rotate(self, op: Ciphertext, rot_idx: int, res: Ciphertext) -> None:
        """The slots moved rot_idx places to the right, cyclically. Costs no level. Needs the right rotation key of
        rot_idx (the left one of full slots − rot_idx), or keys of powers of two to compose it from.

        Raises:
            ValueError: `[Load Rotation Key] no left rotation key for index <k>` for a missing key.
        """
    @overload
    def conjugate(self, op: Message, res: Message) -> None:
        """The complex conjugate of every slot."""
    @overload
    def conjugate(self, op: Ciphertext, res: Ciphertext) -> None:
        """The complex conjugate of every slot. Costs no level; needs the conjugation key.

        Raises:
            RuntimeError: "[Conjugate] no conjugation key".
        """
    @overload
    def mult_without_rescale(self, op1: Ciphertext, cnst: complex, res: Ciphertext) -> None:
        """The product with a constant, not rescaled: costs no level, rescale counter + 1 (`decrypt` refuses the
        result until `rescale`).

        Raises:
            ValueError: "[multWithoutRescale] The level of ciphertext is zero".
        """
    @overload
    def mult_without_rescale(self, op1: Ciphertext, op2: Plaintext, res: Ciphertext) -> None:
        """The product with a plaintext, not rescaled: costs no level, rescale counter + 1.

        Raises:
            ValueError: "[multWithoutRescale] The level of ciphertext is zero"; "Two operands have different logSlots".
        """
    @overload
    def mult_without_rescale(self, op1: Ciphertext, op2: Ciphertext, res: Ciphertext) -> None:
        """The relinearized product of two ciphertexts of equal levels, not rescaled: costs no level, rescale
        counter + 1.

        Raises:
            ValueError: "[multWithoutRescale] The level of ciphertext is zero".
            RuntimeError: "[multWithoutRescale] different level".
        """
    def integer_mult(self, op: Ciphertext, cnst_integer: int, res: Ciphertext) -> None:
        """The product with an integer, exact: costs no level.

        Raises:
            TypeError: a bool or a number that is not an integer.
        """
    def rot_sum(self, op: Sequence[Ciphertext], rot_idx: Sequence[int], res: Ciphertext) -> None:
        """The sum of op[i] rotated left by rot_idx[i]; `res` may be any of the ciphertexts. Costs no level; needs the
        rotation keys. Indices at or beyond the length rotate modulo it.

        Raises:
            ValueError: "[rotSum] At least one rotation index is needed"; "[rotSum] The number of ciphertexts (1)
                is less than the number of rotation indices (2)"; a missing rotation key.
        """
    @overload
    def left_rotate_reduce(self, op: Message, idx_interval: int, num_summation: int, ctxt_out: Message) -> None:
        """The sum of op rotated left by j·idx_interval for j below num_summation."""
    @overload
    def left_rotate_reduce(
        self,
        op: Ciphertext,
        idx_interval: int,
        num_summation: int,
        ctxt_out: Ciphertext,
    ) -> None:
        """The sum of op rotated left by j·idx_interval for j below num_summation. Costs no level; needs the
        rotation keys it uses.

        Raises:
            ValueError: `[Load Rotation Key] no left rotation key for index <k>`.
        """
    @overload
    def right_rotate_reduce(self, op: Message, idx_interval: int, num_summation: int, ctxt_out: Message) -> None:
        """The sum of op rotated right by j·idx_interval for j below num_summation."""
    @overload
    def right_rotate_reduce(
        self,
        op: Ciphertext,
        idx_interval: int,
        num_summation: int,
        ctxt_out: Ciphertext,
    ) -> None:
        """The sum of op rotated right by j·idx_interval for j below num_summation. Costs no level; needs the
        rotation keys it uses.

        Raises:
            ValueError: `[Load Rotation Key] no left rotation key for index <k>`.
        """
    def kill_imag(self, op: Ciphertext, res: Ciphertext) -> None:
        """The real part of every slot, (op + conj(op)) / 2. Costs one level; needs the conjugation key.

        Raises:
            RuntimeError: "[Conjugate] no conjugation key".
        """
    def tensor(self, op1: Ciphertext, op2: Ciphertext, res: Iphertext) -> None:
        """The unrelinearized product of two ciphertexts of equal levels, into an iphertext: costs no level,
        rescale counter + 1.

        Raises:
            ValueError: "[Tensor] The level of ciphertext is zero"; "[Tensor] LogSlots of two ciphertext should be
                the same".
            RuntimeError: "[Tensor] different level".
        """
    def relinearize(self, op: Iphertext, res: Ciphertext) -> None:
        """The iphertext as a ciphertext. Costs no level; needs the multiplication key.

        Raises:
            RuntimeError: "[Relinearize] no multiplication key".
        """
    def rescale(self, op: Ciphertext) -> None:
        """Rescales in place: one level and one step of the rescale counter.

        Raises:
            RuntimeError: "Cannot rescale a ciphertext with level 0".
        """
    def level_down(self, op: Ciphertext, target_level: int, res: Ciphertext) -> None:
        """The same values at target_level.

        Raises:
            RuntimeError: "[level down] target level is greater than level of Ciphertext.".
        """
    def level_down_one(self, op: Ciphertext, res: Ciphertext) -> None:
        """The same values one level lower.

        Raises:
            RuntimeError: "[level down] Level of Ciphertext is zero.".
        """
    @overload
    def bootstrap(self, op: Ciphertext, res: Ciphertext, is_complex: bool = False) -> None:
        """Restores the level (FVa 16, or 17 for a single slot; FVb 14, FVc 13, FGa 9, FGb 12, FTa 8, FTb 4). The
        real form drops the imaginary parts; `is_complex=True` keeps them. Needs a bootstrap-ready context, an
        input level of at least 3, the multiplication key and the bootstrapping rotation keys.

        Raises:
            ValueError: "Bootstrapping constants do not exist." on a context that is not bootstrap ready.
            RuntimeError: "[bootstrap] Level of ciphertext should be >= 3."; "[bootstrap] no multiplication key".
            ValueError: `[bootstrap] no left rotation key for index <k>`.
        """
    @overload
    def bootstrap(self, op: Ciphertext, res1: Ciphertext, res2: Ciphertext) -> None:
        """Bootstraps the real parts into res1 and the imaginary parts into res2, both at the restored level.
        Requirements and errors as the two-argument form.
        """
    @overload
    def bootstrap(self, op1: Ciphertext, op2: Ciphertext, res1: Ciphertext, res2: Ciphertext) -> None:
        """Bootstraps two real ciphertexts at once (op1 into res1, op2 into res2). `add`'s checks come first: when
        they fail neither result is written.

        Raises:
            ValueError: "Two operands have different logSlots"; "Two operands have different RescaleCounter";
                and the errors of the two-argument form.
        """
    def bootstrap_extended(self, op: Ciphertext, res: Ciphertext, is_complex: bool = False) -> None:
        """Bootstraps a ciphertext whose values may lie in a wider range, to the same levels as `bootstrap`. Needs an
        input level of at least 4; FV and FG presets only.

        Raises:
            ValueError: "This parameter does not support extended bootstrap" (FT presets); "Bootstrapping
                constants do not exist.".
            RuntimeError: "[bootstrapExtended] Level of ciphertext should be >= 4.".
        """
    def min_level_for_bootstrap(self) -> int:
        """The lowest input level `bootstrap` takes: 3."""
    def min_level_for_bootstrap_extended(self) -> int:
        """The lowest input level `bootstrap_extended` takes: 4."""
    def __reduce__(self) -> tuple:
        """Refused: a HomEvaluator has no pickle. TypeError "cannot pickle 'qeltasim.HomEvaluator' object", as for
        every protocol and for copy.copy and copy.deepcopy.
        """
    def __reduce_ex__(self, protocol: object) -> tuple:
        """Refused for every protocol, with the TypeError of `__reduce__`; a Python subclass that defines
        `__reduce__` is reduced by it.
        """
