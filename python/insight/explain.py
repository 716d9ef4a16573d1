"""Plain-language explanations of the error messages that qeltasim raises.

    from qeltasim.insight.explain import explain
    try:
        eval.mult(ct, ct, out)
    except (ValueError, RuntimeError) as exc:
        print(explain(exc, levels=[ct.level]))

`explain` looks the text up in ENTRIES, one entry per message a program can meet. Fixed messages are
matched exactly; messages with a number, path or name inside are matched by an anchored pattern made of
the exact fixed parts, and the explanation may quote what the pattern captured. Texts that are not the
library's own give None.
"""
from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import qeltasim

__all__ = ["explain", "Entry", "ENTRIES"]


@dataclass(frozen=True)
class _Var:
    """A variable part of a message: a named capture."""

    name: str
    regex: str


def _num(name: str) -> _Var:
    return _Var(name, r"-?\d+")


def _any(name: str) -> _Var:
    return _Var(name, r".*")


def _one_of(name: str, *words: str) -> _Var:
    return _Var(name, "|".join(re.escape(w) for w in words))


Part = Union[str, _Var]
Template = Union[str, Callable[[Dict[str, str]], str]]


@dataclass(frozen=True)
class Entry:
    """One message of the library and its explanation.

    `parts` is the message: literal strings (matched exactly) and captures. `text` is the explanation, a
    format string over the captures plus `func` (the Python call of a captured algorithm tag) and `levels`
    (the operand-level note), or a function of those fields. `about_levels` marks the messages about an
    operand's level, which take the note.
    """

    parts: Tuple[Part, ...]
    text: Template
    about_levels: bool = False

    @property
    def key(self) -> str:
        """The exact message for a fixed entry, the pattern's source otherwise."""
        if all(isinstance(p, str) for p in self.parts):
            return "".join(self.parts)  # type: ignore[arg-type]
        return self.pattern.pattern

    @property
    def pattern(self) -> "re.Pattern[str]":
        """The anchored form is left to the caller (fullmatch); DOTALL lets a path hold any character."""
        return re.compile(
            "".join(re.escape(p) if isinstance(p, str) else f"(?P<{p.name}>{p.regex})" for p in self.parts),
            re.DOTALL,
        )


# The Python call behind each bracketed algorithm tag.
_FUNCS: Dict[str, str] = {
    "approxSign": "math.approx.sign",
    "approxCompare": "math.approx.compare",
    "approxMinMax": "math.approx.min_max",
    "approxDiscreteEqualZero": "math.approx.discrete_equal_zero",
    "approxDiscreteEqual": "math.approx.discrete_equal",
    "approxInverseForGreaterThanOne": "math.approx.inverse (greater_than_one=True)",
    "approxInverseForLessThanOne": "math.approx.inverse (greater_than_one=False)",
    "approxInverseWide": "math.approx.inverse_wide",
    "approxSqrt": "math.approx.sqrt",
    "approxSqrtInverseForGreaterThanOne": "math.approx.sqrt_inverse (greater_than_one=True)",
    "approxSqrtInverseForLessThanOne": "math.approx.sqrt_inverse (greater_than_one=False)",
    "approxSigmoid": "math.approx.sigmoid",
    "approxSigmoidWide": "math.approx.sigmoid_wide",
    "miniMaxSigmoid": "the last step of math.approx.sigmoid_wide",
    "approxReLU": "math.approx.relu",
    "approxLogForGreaterThanOne": "math.approx.log/log_e/log_2/log_10 (greater_than_one=True)",
    "approxLogForLessThanOne": "math.approx.log/log_e/log_2/log_10 (greater_than_one=False)",
}

# The tags of the algorithms that check bootstrap readiness first.
_READY_TAGS = (
    "approxSign", "approxCompare", "approxMinMax", "approxDiscreteEqualZero", "approxDiscreteEqual",
    "approxInverseForGreaterThanOne", "approxInverseForLessThanOne", "approxInverseWide", "approxSqrt",
    "approxSqrtInverseForGreaterThanOne", "approxSqrtInverseForLessThanOne", "approxSigmoidWide",
    "approxLogForGreaterThanOne", "approxLogForLessThanOne",
)

_INPUT_FIX = (
    "Call it while the input still has that many levels, or bootstrap the input first with "
    "eval.bootstrap(op, op), which itself needs level >= eval.min_level_for_bootstrap() (3)."
)
_ENC_FIX = (
    "The encryption level is fixed by the preset (it is also the level bootstrapping restores), so make the "
    "context from a preset with a higher one, e.g. FGb (12) or FVa (29)."
)
_NOT_READY_FIX = (
    "Without bootstrapping the input must bring all the levels itself: start from a higher level, or use a "
    "bootstrappable preset and call q.make_bootstrappable(ctx) so that the algorithm can bootstrap."
)
_ZERO_FIX = (
    "A level-0 ciphertext cannot be bootstrapped (that needs level >= 3), so bootstrap it earlier, while it is "
    "still at level 3 or above, or spend fewer levels (a context with a higher encryption level)."
)
_MISMATCH_FIX = (
    "The file (or key directory) was written under a context with other parameters; load it into a context "
    "of the same preset, e.g. one made with q.make_context_from_file() from the context file saved with it."
)
_KEY_FILE_FIX = (
    "The key directory's files were swapped, copied over one another or damaged; generate the keys again "
    "and write the whole directory with KeyGenerator.save(key_dir)."
)
_LOAD_FIX = "the file does not exist, is a directory or cannot be read; check the path."
_SAVE_FIX = (
    "its folder does not exist, the path is a directory, or it is not writable. Create the folder first or "
    "choose another path."
)


def _key_dir_hint(g: Dict[str, str]) -> str:
    path = g["path"]
    text = (
        f"KeyPack(ctx, path) and HomEvaluator(ctx, path) need a key directory: a folder that contains the "
        f"subfolder PK, as KeyGenerator.save(path) writes it, and '{path}' is not one."
    )
    trimmed = path.rstrip("/")
    if os.path.basename(trimmed) == "PK":
        parent = os.path.dirname(trimmed) or "."
        text += f" The key directory is the folder that CONTAINS PK: pass its parent, '{parent}'."
    else:
        text += " Pass the directory given to KeyGenerator.save(), and call save() before opening it."
    return text


def _fixed(message: str, text: Template, about_levels: bool = False) -> Entry:
    return Entry((message,), text, about_levels)


def _file_errors() -> List[Entry]:
    loads = ["Load message", "Load plaintext", "Load ciphertext", "Load Secret Key"]
    saves = ["Save message", "Save plaintext", "Save ciphertext", "Save Secret Key", "Save Encryption Key",
             "Save Evaluation Key"]
    return [
        Entry(("[", _one_of("tag", *loads), "] ", _any("path"), " File open error."),
              "{tag} could not open '{path}': " + _LOAD_FIX),
        Entry(("[", _one_of("tag", *saves), "] ", _any("path"), " File open error."),
              lambda g: f"{g['tag']} could not open '{g['path']}' for writing: " + _SAVE_FIX
              + (" KeyGenerator.save(dir) writes the keys into dir/PK." if g["tag"].endswith("ion Key") else "")),
    ]


ENTRIES: Tuple[Entry, ...] = (
    # ---- levels: evaluator ----
    _fixed("[mult] The level of ciphertext is zero",
           "mult with a constant, message or plaintext refuses a level-0 ciphertext{levels}, even for an "
           "integer constant that would cost no level; eval.integer_mult multiplies by a non-negative integer "
           "at any level. " + _ZERO_FIX, True),
    _fixed("[mult] level of Ciphertext is zero.",
           "mult of two ciphertexts needs both above level 0, because multiplying uses up one level{levels}. "
           + _ZERO_FIX, True),
    _fixed("[square] level of ciphertext is zero.",
           "square needs a ciphertext above level 0, because it uses up one level{levels}. " + _ZERO_FIX, True),
    _fixed("[multWithoutRescale] The level of ciphertext is zero",
           "mult_without_rescale needs a ciphertext above level 0, since the rescale that must follow uses up "
           "one level{levels}. " + _ZERO_FIX, True),
    _fixed("[multWithoutRescale] different level",
           "mult_without_rescale needs both operands at the same level, unlike mult{levels}. Bring the higher "
           "one down first with eval.level_down(op, lower_level, op).", True),
    _fixed("Cannot rescale a ciphertext with level 0",
           "rescale (also run by kill_imag) drops one level, so it cannot run on a level-0 ciphertext{levels}. "
           + _ZERO_FIX, True),
    _fixed("[level down] target level is greater than level of Ciphertext.",
           "level_down only lowers a ciphertext's level, and the target is above the level it is at{levels}. "
           "Pass a target no higher than op.level; only bootstrapping raises the level.", True),
    _fixed("[level down] Level of Ciphertext is zero.",
           "level_down_one cannot go below level 0{levels}. Leave the ciphertext as it is, or bootstrap it while "
           "its level is still >= 3.", True),
    _fixed("[Tensor] different level",
           "tensor needs both ciphertexts at the same level (mult would accept different ones){levels}. "
           "Bring the higher one down with eval.level_down(op, lower_level, op) first.", True),
    _fixed("[Tensor] The level of ciphertext is zero",
           "tensor needs ciphertexts above level 0, as the product must be rescaled after relinearize"
           "{levels}. " + _ZERO_FIX, True),
    _fixed("[add] Two Iphertexts must have the same level.",
           "add of two iphertexts (results of tensor) needs them at the same level{levels}. Tensor ciphertexts "
           "of equal levels, using eval.level_down on the inputs first.", True),
    _fixed("[sub] Two Iphertexts must have the same level.",
           "sub of two iphertexts (results of tensor) needs them at the same level{levels}. Tensor ciphertexts "
           "of equal levels, using eval.level_down on the inputs first.", True),
    # ---- levels: bootstrapping ----
    Entry(("[bootstrap] Level of ciphertext should be >= ", _num("bound"), "."),
          "bootstrap needs its input at level >= {bound} (eval.min_level_for_bootstrap()){levels}; below that "
          "the ciphertext can no longer be refreshed. Bootstrap earlier, before the level falls under {bound} "
          "(the approximations do this on their own).", True),
    Entry(("[bootstrapExtended] Level of ciphertext should be >= ", _num("bound"), "."),
          "bootstrap_extended needs its input at level >= {bound} (eval.min_level_for_bootstrap_extended())"
          "{levels}. Call it earlier, or use eval.bootstrap(), which needs one level less.", True),
    # ---- levels: approximations ----
    Entry(("[", _one_of("tag", "approxInverseForGreaterThanOne", "approxInverseWide",
                        "approxSqrtInverseForGreaterThanOne", "approxLogForGreaterThanOne",
                        "approxLogForLessThanOne"),
           "] The input ciphertext level >= ", _num("bound"), " is needed."),
          "{func} needs its input at level >= {bound}{levels}. " + _INPUT_FIX, True),
    Entry(("[", _one_of("tag", "approxDiscreteEqualZero", "approxSigmoidWide"),
           "] The input ciphertext level >= ", _num("bound"), "is needed."),
          "{func} needs its input at level >= {bound}{levels}. " + _INPUT_FIX, True),
    Entry(("[approxDiscreteEqual] min(op1.level, op2.level) >= ", _num("bound"), "is needed."),
          "math.approx.discrete_equal needs both inputs at level >= {bound}; the lower of the two is too low"
          "{levels}. " + _INPUT_FIX, True),
    Entry(("[approxSigmoid] The input ciphertext level >= ", _num("bound"),
           " is needed for bootstrappable parameter."),
          "math.approx.sigmoid on a bootstrap-ready context needs its input at level >= {bound}{levels}. "
          + _INPUT_FIX, True),
    Entry(("[miniMaxSigmoid] The input ciphertext level >= ", _num("bound"),
           " is needed for bootstrappable parameter"),
          "The final step of math.approx.sigmoid_wide needs level >= {bound}, but sigmoid_wide first scales its "
          "input, which costs one level, so an input at the lowest accepted level arrives there too low (with "
          "domain_extension_order=0 nothing bootstraps in between){levels}. Give sigmoid_wide an input one "
          "level higher.", True),
    Entry(("[", _one_of("tag", "approxSigmoid", "approxReLU"), "] The input ciphertext level >= ", _num("bound"),
           " is needed for not bootstrappable parameter."),
          "{func} on a context that is not bootstrap-ready needs its input at level >= {bound}, because it "
          "cannot bootstrap on the way{levels}. " + _NOT_READY_FIX, True),
    Entry(("[", _one_of("tag", "approxSign", "approxCompare", "approxMinMax", "approxDiscreteEqualZero"),
           "] The encryption level >= ", _num("bound"), " is nedded."),
          "{func} needs a context whose encryption level is >= {bound}. " + _ENC_FIX),
    Entry(("[", _one_of("tag", "approxDiscreteEqual", "approxInverseForGreaterThanOne",
                        "approxInverseForLessThanOne", "approxSqrtInverseForGreaterThanOne",
                        "approxSqrtInverseForLessThanOne", "approxSigmoidWide"),
           "] The encryption level >= ", _num("bound"), " is needed."),
          "{func} needs a context whose encryption level is >= {bound}. " + _ENC_FIX),
    Entry(("[approxSigmoid] The encryption level >= ", _num("bound"), " is needed for bootstrappable parameter."),
          "math.approx.sigmoid on a bootstrap-ready context needs an encryption level >= {bound}. " + _ENC_FIX),
    Entry(("[", _one_of("tag", "approxSqrt", "approxReLU"), "] The encryption level >= ", _num("bound"),
           " is needed for bootstrappbale parameter."),
          "{func} on a bootstrap-ready context needs an encryption level >= {bound}. " + _ENC_FIX),
    # ---- bootstrapping not available ----
    _fixed("Bootstrapping constants do not exist.",
           "The context was not made bootstrap-ready. Call q.make_bootstrappable(ctx) right after "
           "q.make_context(), before generating keys, so that the rotation-key bundle also gets "
           "bootstrapping's keys."),
    Entry(("[", _one_of("tag", *_READY_TAGS), "] Parameter should be bootstrappable."),
          "{func} bootstraps on the way and needs a bootstrap-ready context. Call q.make_bootstrappable(ctx) "
          "(on a bootstrappable preset such as FGb) before generating keys and evaluating."),
    _fixed("The Parameter does not support bootstrap",
           "This preset cannot bootstrap at all (ST19, ST14, ST11, ST8, ST7, SS7, SD3 and custom parameters "
           "cannot). Make the context from FVa, FVb, FVc, FGa, FGb, FTa or FTb, or spend no more levels than "
           "the chain has."),
    _fixed("[makeBootstrappable] Bootstrap is not supported for this parameter.",
           "make_bootstrappable only works on a preset that supports bootstrapping: FVa, FVb, FVc, FGa, FGb, "
           "FTa or FTb. The ST*, SS7, SD3 and custom parameter sets cannot bootstrap."),
    _fixed("This parameter does not support extended bootstrap",
           "bootstrap_extended is not offered by this preset (FTa and FTb lack it). Use eval.bootstrap(), or a "
           "context made from FVa, FVb, FVc, FGa or FGb."),
    # ---- keys missing ----
    _fixed("[bootstrap] no multiplication key",
           "Bootstrapping needs the multiplication key, and the key pack has none. Generate it with "
           "KeyGenerator.gen_mult_key() (or gen_common_keys()) and save it into the key directory."),
    Entry(("[bootstrap] no left rotation key for index ", _num("index")),
          "Bootstrapping needs rotation keys of its own, here the left rotation by {index}, and the key pack "
          "lacks them: the rotation-key bundle includes them only when q.make_bootstrappable(ctx) was called "
          "BEFORE gen_common_keys()/gen_rot_key_bundle(). Call make_bootstrappable first, then generate and "
          "save the keys again."),
    Entry(("[Load Rotation Key] no left rotation key for index ", _num("index")),
          "The rotation needs the key of left rotation index {index}, which the key pack does not hold (a right "
          "rotation by r uses left index numFullSlots - r). Generate it with "
          "KeyGenerator.gen_left_rot_key({index}) or gen_right_rot_key(r), or all powers of two with "
          "gen_rot_key_bundle() (left_rotate/right_rotate compose other amounts from those, rot_sum does not), "
          "then save the keys."),
    _fixed("[Conjugate] no conjugation key",
           "conjugate, kill_imag and the approximations that use them (inverse and sqrt_inverse with "
           "greater_than_one=False, inverse_wide, discrete_equal_zero, discrete_equal) need the conjugation "
           "key. Generate it with KeyGenerator.gen_conj_key() (or gen_common_keys()) and save it into the key "
           "directory."),
    _fixed("[Relinearize] no multiplication key",
           "relinearize needs the multiplication key, and the key pack has none. Generate it with "
           "KeyGenerator.gen_mult_key() (or gen_common_keys()) and save it into the key directory."),
    _fixed("[Encryption] There is no encryption key.",
           "Encrypting with a key pack needs the encryption key, and the pack has none (no EncKey.bin in its "
           "key directory). Call KeyGenerator.gen_enc_key() (or gen_common_keys()) and save, or encrypt with "
           "the secret key instead."),
    # ---- keys: generation and key directory ----
    _fixed("Wrong rotation index",
           "gen_left_rot_key and gen_right_rot_key take an index from 1 to numFullSlots - 1; 0 and anything "
           "at or above the slot count are refused. Reduce the index modulo the slot count and skip 0."),
    _fixed("[KeyGenerator] context and secret key don't match",
           "The secret key was made for a context of another preset. Make the SecretKey from the same context "
           "(or one of the same preset) that you give KeyGenerator."),
    Entry(("Cannot find path ", _any("path")), _key_dir_hint),
    Entry(("filesystem error: create_directories: ", _Var("reason", r"[^\[]*"), " [", _any("path"), "]"),
          "KeyGenerator.save could not create the folder '{path}' ({reason}). Give save() a directory path "
          "whose parents are folders you can write to; it creates PK inside it."),
    Entry(("filesystem error: status: ", _Var("reason", r"[^\[]*"), " [", _any("path"), "]"),
          "The key directory path '{path}' cannot be examined ({reason}): a loop of symbolic links, a name "
          "too long or no permission. Pass a plain, reachable key directory path."),
    # ---- files ----
    *_file_errors(),
    Entry(("[makeContextFromFile] Cannot open ", _any("path")),
          "make_context_from_file could not open '{path}': " + _LOAD_FIX
          + " Write the file with q.save_context_to_file(ctx, path) first."),
    Entry(("[saveContextToFile] Cannot open ", _any("path")),
          "save_context_to_file could not open '{path}' for writing: " + _SAVE_FIX),
    Entry(("Failed to read ", _num("want"), " bytes from input stream! Read ", _num("got")),
          "The file ends early: a field of {want} bytes had only {got} left. It is truncated or not a file of "
          "this kind; save the object again."),
    Entry(("Failed to write ", _num("want"), " bytes to output stream! Wrote ", _num("got")),
          "Writing the file stopped short ({got} of {want} bytes), most likely because the disk is full. "
          "Free space or save elsewhere."),
    # ---- parameter block and object kind when loading ----
    *(_fixed(f"[Parameter] different {what}",
             f"The file's parameter block has a different {what} than the context it is loaded into. "
             + _MISMATCH_FIX)
      for what in ("parameter preset", "dimension", "encryption level", "gadget rank", "base prime size",
                   "temporary prime size", "quantization prime size", "chain length")),
    _fixed("[Load Secret Key] wrong key ID.",
           "The file is not a secret-key file (it holds another kind of object, such as a ciphertext or a "
           "public key). Load the file written by SecretKey.save()."),
    _fixed("[Load Encryption Key] wrong key ID.",
           "PK/EncKey.bin does not hold an encryption key. " + _KEY_FILE_FIX),
    _fixed("[Load Evaluation Key] different key type",
           "A multiplication, conjugation or rotation key file holds another kind of object. " + _KEY_FILE_FIX),
    _fixed("[Load Multiplication Key] wrong file format",
           "PK/MultKey.bin holds an evaluation key of another type, not the multiplication key. "
           + _KEY_FILE_FIX),
    _fixed("[Load Conjugation Key] wrong file format",
           "PK/ConjKey.bin holds an evaluation key of another type, not the conjugation key. " + _KEY_FILE_FIX),
    _fixed("[Load Rotation Key] wrong file format",
           "A PK/RotKey file holds an evaluation key of another type, not a rotation key. " + _KEY_FILE_FIX),
    _fixed("[Load Rotation Key] wrong rotation index",
           "A PK/RotKey<i>.bin file holds the key of another rotation index than its name says (a renamed or "
           "copied file). " + _KEY_FILE_FIX),
    # ---- operands that do not fit together ----
    _fixed("Two operands have different logSlots",
           "The operands have different numbers of slots (log_slots), or two messages differ in length. "
           "Encrypt and encode values of the same length, or give both the same log_slots."),
    _fixed("Two operands have different RescaleCounter",
           "One operand still awaits a rescale (e.g. after mult_without_rescale) and the other does not. "
           "Call eval.rescale(op) on it first so that both rescale counters agree."),
    _fixed("Operands have different device types.",
           "One operand is on the device and the other on the host. Move them to the same side with "
           "to_device() or to_host() before the operation."),
    _fixed("[Tensor] LogSlots of two ciphertext should be the same",
           "tensor needs both ciphertexts with the same number of slots (log_slots). Encrypt values of the "
           "same length, or give both the same log_slots."),
    _fixed("[decrypt] Ciphertext requires rescaling.",
           "The ciphertext still awaits a rescale (after mult_without_rescale, or tensor and relinearize). "
           "Call eval.rescale(ct) before decrypting."),
    _fixed("[Encode] Message size is too large.",
           "The message is empty or has 2^logDimension values or more; a context holds at most numFullSlots "
           "(2^(logDimension - 1)) slots. Use a shorter message, e.g. q.Message(q.get_log_full_slots(ctx))."),
    # ---- preset and custom parameters ----
    _fixed("Need to specify some parameters in order to use CUSTOM parameters.",
           "make_context(ParameterPreset.CUSTOM) has no values to build from. Choose a named preset, or load "
           "custom parameters from a context file with q.make_context_from_file()."),
    _fixed("The input parameter preset is not yet supported.",
           "The preset number is not one of the presets (0 to 14), from ParameterPreset(n) or from a context "
           "file. Use a named member such as ParameterPreset.FGb, or a context file of a known preset."),
    _fixed("[Parameter] Invalid logDimension",
           "The custom parameters of this context file have a logDimension outside 10 to 20. Save the file "
           "again from a valid context."),
    _fixed("[Parameter] Invalid chainLength",
           "The custom parameters of this context file have a chainLength of 0 or above 50. Save the file "
           "again from a valid context."),
    _fixed("[Parameter] gadgetRank should divide chainLength",
           "The custom parameters of this context file have a gadgetRank of 0 or one that does not divide the "
           "chainLength. Save the file again from a valid context."),
    # ---- approximation and sort arguments ----
    _fixed("[approxSigmoid] Input range must be less or equal than 16.0",
           "math.approx.sigmoid takes range <= 16.0. For a wider input range use math.approx.sigmoid_wide."),
    _fixed("[approxSigmoidWide] domainExtensionOrder should be an integer lying in [0, 10]",
           "math.approx.sigmoid_wide takes domain_extension_order from 0 to 10; pass a smaller order."),
    Entry(("[", _one_of("tag", "approxLogForGreaterThanOne", "approxLogForLessThanOne"),
           "] The base must be greater than zero"),
          "math.approx.log needs a base above 0 (and other than 1). Pass a positive base, or use log_e, log_2 "
          "or log_10."),
    _fixed("Iterations must be positive.",
           "math.approx.sqrt needs num_iter >= 1; leave the default (17) or pass a positive count."),
    Entry(("[sort] n must be at least 1, got ", _num("n"), "."),
          "math.sort.sort sorts the first n slots and needs n >= 1, not {n}."),
    Entry(("[sort] n must not exceed the number of slots ", _num("slots"), ", got ", _num("n"), "."),
          "math.sort.sort was asked for {n} values but the ciphertext has only {slots} slots. Pass n <= "
          "{slots}, or encrypt the values with more slots."),
    Entry(("[sort] The ciphertext has more slots than the ", _num("slots"), " full slots of the context."),
          "The ciphertext's log_slots claims more slots than the context's {slots}. Give it log_slots <= "
          "q.get_log_full_slots(ctx) before sorting."),
    _fixed("[rotSum] At least one rotation index is needed",
           "rot_sum needs one rotation index per ciphertext, and the index list is empty."),
    Entry(("[rotSum] The number of ciphertexts (", _num("ops"), ") is less than the number of rotation indices (",
           _num("indices"), ")"),
          "rot_sum takes one ciphertext per rotation index: {indices} indices but only {ops} ciphertexts. Pass "
          "as many ciphertexts as indices."),
    # ---- data objects ----
    Entry(("[", _one_of("tag", "Message", "Plaintext", "Ciphertext", "Iphertext", "Plaintext::setLogSlots",
                        "Ciphertext::setLogSlots"), "] log slots ", _num("log_slots"),
           " is too large: 2^logSlots slots cannot be represented (must be below 64)"),
          "{tag}: log_slots {log_slots} would mean 2^{log_slots} slots. log_slots is the base-2 logarithm of the "
          "slot count; for data of a context use at most q.get_log_full_slots(ctx)."),
    Entry(("[Message] index ", _num("index"), " is out of range for ", _num("size"), " slots"),
          lambda g: f"The message has {g['size']} slots, so an index must lie between -{g['size']} and "
          f"{int(g['size']) - 1}, not {g['index']}. Make the message larger, e.g. q.Message(log_slots)."),
    _fixed("[Message::getLogSlots] an empty message has no log slots",
           "Message() is empty and has no log_slots; make it with a size, e.g. q.Message(log_slots), or load "
           "one first."),
    Entry(("[Message] expected a sequence of numbers, not a string (", _any("type"), ")"),
          "Message(values) takes a sequence of numbers, not a string ({type}). Pass a list or array of "
          "numbers."),
    Entry(("[Message] element ", _num("index"), " is not a number but a string (", _any("type"), ")"),
          "Message(values) takes numbers only, and element {index} is a string ({type}). Convert it with "
          "float() or complex() first."),
    Entry(("[Message] element ", _num("index"), " is not a number (", _any("type"), ")"),
          "Message(values) takes numbers only, and element {index} (of type {type}) cannot be read as a "
          "complex number. Pass ints, floats or complex numbers."),
    Entry(("[Message] expected a one-dimensional sequence of numbers, but element ", _num("index"),
           " is a sequence (", _any("type"), ")"),
          "Message(values) takes a flat sequence, and element {index} is itself a sequence ({type}). Flatten "
          "the values first."),
    Entry(("[Message] expected a one-dimensional array, got a ", _num("ndim"), "-dimensional one"),
          "Message(values) takes a one-dimensional array, not one of {ndim} dimensions. Flatten it first, e.g. "
          "array.ravel()."),
    _fixed("[Message] expected an array of numbers, got an array of strings",
           "Message(values) was given an array of strings. Convert it to numbers first, e.g. "
           "array.astype(complex)."),
    _fixed("[Ciphertext::getCurrentPrime] no current prime in qeltasim",
           "The simulator has no primes, so current_prime cannot be read. Use level and rescale_counter to "
           "follow a ciphertext."),
    _fixed("[Ciphertext::gerCurrentScaleFactor] no current scale factor in qeltasim",
           "The simulator has no scale factors, so current_scale_factor cannot be read. Use level and "
           "rescale_counter to follow a ciphertext."),
)

_EXACT: Dict[str, Entry] = {e.key: e for e in ENTRIES if all(isinstance(p, str) for p in e.parts)}
_PATTERNS: List[Tuple["re.Pattern[str]", Entry]] = [
    (e.pattern, e) for e in ENTRIES if not all(isinstance(p, str) for p in e.parts)
]


def _level_note(levels: Optional[Sequence[int]]) -> str:
    if levels is None:
        return ""
    values = [int(v) for v in levels]
    if not values:
        return ""
    if len(values) == 1:
        return f" (the operand was at level {values[0]})"
    listed = ", ".join(str(v) for v in values[:-1]) + f" and {values[-1]}"
    return f" (the operands were at levels {listed})"


def _render(entry: Entry, groups: Dict[str, str], levels: Optional[Sequence[int]]) -> str:
    fields = dict(groups)
    if "tag" in fields:
        fields["func"] = _FUNCS.get(fields["tag"], fields["tag"])
    fields["levels"] = _level_note(levels) if entry.about_levels else ""
    if callable(entry.text):
        return entry.text(fields)
    return entry.text.format(**fields)


def _lookup(text: str) -> Optional[Tuple[Entry, Dict[str, str]]]:
    entry = _EXACT.get(text)
    if entry is not None:
        return entry, {}
    for pattern, candidate in _PATTERNS:
        match = pattern.fullmatch(text)
        if match is not None:
            return candidate, match.groupdict()
    return None


def explain(error: Union[BaseException, str], *, levels: Optional[Sequence[int]] = None,
            context: Any = None) -> Optional[str]:
    """A short explanation of a qeltasim error message, or None for a text that is not one of its messages.

    `error` is the exception or its message. `levels`, the operand levels of the failing call, are quoted
    in the explanation of a message about a level being too low, zero or different, with the level the call
    needs, the lowest level it got and the fix. With the Context of the call as well, an approximation the
    message names also gets the argument of it that makes it fit the level it got, when one does (measured by
    the level planner; the function's defaults are taken for what the message does not say), with the accuracy
    and domain it then has, cheapest fix first.
    """
    if context is not None and not isinstance(context, qeltasim.Context):
        raise TypeError(f"explain() takes a Context as context, not {type(context).__name__}")
    return _explain(error, levels, True, context)


def _explain(error: Union[BaseException, str], levels: Optional[Sequence[int]], needs: bool,
             context: Any = None) -> Optional[str]:
    text = error if isinstance(error, str) else str(error)
    found = _lookup(text)
    if found is None and text.strip() != text:
        found = _lookup(text.strip())  # a pasted message with a trailing newline
    if found is None:
        return None
    entry, groups = found
    out = _render(entry, groups, levels)
    if needs and entry.about_levels and levels is not None:
        from .levels import _explain_levels

        more = _explain_levels(text.strip(), levels, context)
        if more:
            out += " " + more
    return out
