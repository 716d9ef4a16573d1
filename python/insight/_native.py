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
