"""The package's version: the project's, kept once in the file VERSION.

An installed package has a copy of that file beside this module (the wheel
and ``cmake --install`` put it there); run from the source tree, the package
reads the one at the top of the repository.
"""

import os

_HERE = os.path.dirname(os.path.abspath(__file__))
_PLACES = (os.path.join(_HERE, "VERSION"), os.path.join(_HERE, os.pardir, os.pardir, "VERSION"))


def _read():
    for path in _PLACES:
        try:
            with open(path, encoding="ascii") as f:
                return f.readline().strip()
        except OSError:
            continue
    return "unknown"


__version__ = _read()
