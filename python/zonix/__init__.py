"""zonix: zonal statistics of rasters over vector features with exact cell coverage.

    >>> import zonix
    >>> table = zonix.zonal_stats("basins.gpkg", {"dem": "elevation.tif"}, ["mean(dem)", "max(dem)"],
    ...                           include_cols=["name"])

Every number comes from the engine, `_zonix`; this package reads the inputs, drives the engine
and writes the tables. Only NumPy is needed for NumPy and GeoJSON-like inputs; files, frames
and CRS handling need the io extra: pip install "zonix[io]".
"""

from _zonix import __version__

from .api import zonal_stats
from .coverage import coverage, plot_coverage
from .errors import (BandCountError, DescriptorError, GeosError, InvalidGeometryWarning, LayerWarning,
                     LongitudeWarning, MissingCRSWarning, MissingWeightsError, NoOverlapWarning, ProcessingError,
                     ReprojectionFailureWarning, ReprojectionWarning, StatError, UnknownRasterError, UnknownStatError,
                     UserFunctionError, ZonixError, ZonixWarning)
from .sources import ArrayRaster, Stack

__all__ = ["ArrayRaster", "BandCountError", "DescriptorError", "GeosError", "InvalidGeometryWarning", "LayerWarning",
           "LongitudeWarning", "MissingCRSWarning", "MissingWeightsError", "NoOverlapWarning", "ProcessingError",
           "ReprojectionFailureWarning", "ReprojectionWarning", "Stack", "StatError", "UnknownRasterError",
           "UnknownStatError", "UserFunctionError", "ZonixError", "ZonixWarning", "__version__", "coverage",
           "plot_coverage", "zonal_stats"]
