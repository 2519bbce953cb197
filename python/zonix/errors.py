"""Every error and warning of zonix's own, in one family under ZonixError.

Each is also an instance of the built-in kind that callers caught before the family existed, so
their `except` clauses keep working: ProcessingError and UserFunctionError are RuntimeErrors, a
stat that cannot be built (StatError and its kinds) is a ValueError, every warning a UserWarning.

The engine's typed errors become the package's at one boundary, `from_engine`: a class declared
with `@translates(engine_kind)` is what that kind of the engine's becomes, with the attributes the
engine gave it (.stat, .raster, ...) and the engine's error as its cause."""

from __future__ import annotations

import inspect
import os
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING, TypeVar

import _zonix

if TYPE_CHECKING:
    import numpy as np


class ZonixError(Exception):
    """Base of every error and warning of zonix's own."""


class ProcessingError(ZonixError, RuntimeError):
    """The engine stopped while processing; the message says at which feature when it can."""

    feature: int | None = None  # the input position of that feature, when known
    rows: np.ndarray | None = None  # the input rows of a task whose worker processes died


class UserFunctionError(ZonixError, RuntimeError):
    """A Python function given as a stat raised or returned something that is no result."""


_Kind = TypeVar("_Kind", bound=type[ZonixError])

# The engine's typed errors and the package's kinds they become.
_FROM_ENGINE: dict[type[BaseException], type[ZonixError]] = {}


def translates(engine_kind: type[BaseException]) -> Callable[[_Kind], _Kind]:
    """Declare the decorated class as what the engine's `engine_kind` becomes in the package."""
    def register(kind: _Kind) -> _Kind:
        _FROM_ENGINE[engine_kind] = kind
        return kind
    return register


def from_engine(err: BaseException, message: str | None = None) -> ZonixError | None:
    """The package's error for the engine's typed error `err`: the kind declared for its most
    derived engine kind, saying `message` (the engine's own text by default), carrying the
    attributes the engine gave it and caused by it; None when `err` is of no declared kind."""
    for engine_kind in type(err).__mro__:
        kind = _FROM_ENGINE.get(engine_kind)
        if kind is not None:
            error = kind(str(err) if message is None else message)
            for name, value in vars(err).items():
                setattr(error, name, value)
            error.__cause__ = err
            return error
    return None


@translates(_zonix.StatError)
class StatError(ZonixError, ValueError):
    """A stat that cannot be built from the call's stats and rasters. `stat`: the engine's name
    of it; `descriptor`: the descriptor it came from, or None."""

    stat: str | None = None
    descriptor: str | None = None


@translates(_zonix.UnknownStatError)
class UnknownStatError(StatError):
    """No stat of that name (`stat`)."""


@translates(_zonix.UnknownRasterError)
class UnknownRasterError(StatError):
    """A descriptor names a raster (`raster`) that was not given."""

    raster: str | None = None


@translates(_zonix.MissingWeightsError)
class MissingWeightsError(StatError):
    """A weighted stat without a weights raster."""


@translates(_zonix.BandCountError)
class BandCountError(StatError):
    """Value and weight bands that cannot be paired (`value_bands`, `weight_bands`: their counts)."""

    value_bands: int | None = None
    weight_bands: int | None = None


@translates(_zonix.DescriptorError)
class DescriptorError(StatError):
    """A stat descriptor (`descriptor`) that the engine cannot parse: `fault` names the rule it
    breaks, `part` the text at fault ("" when none)."""

    fault: str | None = None
    part: str | None = None


@translates(_zonix.GeosError)
class GeosError(ZonixError, RuntimeError):
    """GEOS failed on a geometry; `geos_message` is GEOS's own message ("" when it gave none)."""

    geos_message: str | None = None


class ZonixWarning(ZonixError, UserWarning):
    """Base of zonix's warnings."""


class NoOverlapWarning(ZonixWarning):
    """No feature reaches any raster: every result is that of an empty feature."""


class InvalidGeometryWarning(ZonixWarning):
    """Some features have invalid geometries (self-intersecting rings, for example), whose
    results may be wrong; fix_invalid=True repairs them."""


class ReprojectionWarning(ZonixWarning):
    """The vectors were transformed into the rasters' coordinate reference system."""


class ReprojectionFailureWarning(ZonixWarning):
    """Some features could not be reprojected (PROJ gives no position for one of their vertices);
    their results are missing, the others are computed."""


class MissingCRSWarning(ZonixWarning):
    """The vectors declare no coordinate reference system and are taken to be in the rasters'."""


class LongitudeWarning(ZonixWarning):
    """Some features were moved by whole turns of longitude onto the rasters, whose longitudes
    count from another meridian (0 to 360 against -180 to 180); a feature across the rasters'
    seam was cut there and both parts kept."""


class LayerWarning(ZonixWarning):
    """A vector file has several layers and none was chosen: the first is read."""


_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def warn(message: str, category: type[ZonixWarning]) -> None:
    """Warn of `category` from the line outside zonix that called into it, so that the warning
    names the caller's own code (and the default filter shows it once for each of its lines)."""
    frame = inspect.currentframe()
    level = 1
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE):
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level)
