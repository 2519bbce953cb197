"""zonix: zonal statistics of rasters over vector features with exact cell coverage."""

from _zonix import __version__

__all__ = ["__version__"]
