"""Lazy imports of the packages of the io extra, so that `import zonix` needs only NumPy."""

import importlib

INSTALL_HINT = 'pip install "zonix[io]"'


def require(module, purpose):
    """Import `module`, or fail with an ImportError saying what needed it and how to get it."""
    try:
        return importlib.import_module(module)
    except ImportError as err:
        raise ImportError(f"{purpose} needs the {module.split('.')[0]} package: {INSTALL_HINT}") from err


def optional(module):
    """The module if it can be imported, else None."""
    try:
        return importlib.import_module(module)
    except ImportError:
        return None
