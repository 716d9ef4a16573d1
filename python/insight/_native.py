"""The recorder's native side, compiled into the qeltasim module and reached without registering anything
there: the module exports one C function that makes the recorder's own module on first use."""
import ctypes
import os

import qeltasim


def _load():
    # The library is loaded already: ask the dynamic loader for it, never for a second copy.
    path = os.path.abspath(qeltasim.__file__)
    library = ctypes.PyDLL(path, mode=os.RTLD_NOW | os.RTLD_NOLOAD)
    make = library.qelta_insight_native
    make.argtypes = []
    make.restype = ctypes.py_object
    return make()


native = _load()


def _unpicklable(cls: type) -> type:
    """Class decorator: the instances hold a native object that has no pickle, so they refuse every protocol with
    the interpreter's own TypeError, as the native object does. copy.copy still makes the shallow copy it always
    made (another handle on the same native object)."""

    def __reduce_ex__(self: object, protocol: int) -> tuple:
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")

    def __reduce__(self: object) -> tuple:
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")

    def __copy__(self: object) -> object:
        twin = object.__new__(type(self))
        twin.__dict__.update(self.__dict__)
        return twin

    for function in (__reduce_ex__, __reduce__, __copy__):
        function.__qualname__ = f"{cls.__qualname__}.{function.__name__}"
        setattr(cls, function.__name__, function)
    return cls
