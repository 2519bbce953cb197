"""Raster inputs (files, rasterio datasets, NumPy arrays) as the engine's raster sources."""

import math
import os
from collections.abc import Mapping
from pathlib import Path

import numpy as np

import _zonix

from ._optional import require

# Cell types the engine reads as they are; every other numeric type is widened once, at the
# source, to one that holds all its values exactly (unsigned integers would otherwise be read as
# doubles and lose their integer results).
_ENGINE_TYPES = {"int8", "int16", "int32", "int64", "float32", "float64"}
_WIDENED = {"bool": "int8", "uint8": "int16", "uint16": "int32", "uint32": "int64", "uint64": "float64",
            "float16": "float32"}


def engine_dtype(dtype, what):
    """The NumPy dtype in which the engine receives cells of `dtype` (native byte order)."""
    dt = np.dtype(dtype)
    name = dt.name
    if name in _ENGINE_TYPES:
        return np.dtype(name)
    if name in _WIDENED:
        return np.dtype(_WIDENED[name])
    raise TypeError(f"{what}: cells of type {name} cannot be summarised (numbers are needed)")


def engine_nodata(nodata, dtype, what):
    """The nodata value to hand to the engine for cells of the original `dtype`, or None.

    A nodata value that no cell of that type can hold (a fraction or NaN for integers, a value
    out of range) marks nothing, so it is dropped rather than refused by the engine."""
    if nodata is None:
        return None
    if isinstance(nodata, np.generic):
        nodata = nodata.item()
    if isinstance(nodata, bool) or not isinstance(nodata, (int, float)):
        raise TypeError(f"{what}: nodata must be a number or None, got {nodata!r}")
    dt = np.dtype(dtype)
    if dt.kind == "f":
        nodata = float(nodata)
        return None if math.isfinite(nodata) and abs(nodata) > np.finfo(dt).max else nodata
    if isinstance(nodata, float):
        if not nodata.is_integer():
            return None
        nodata = int(nodata)
    low, high = (0, 1) if dt.kind == "b" else (int(np.iinfo(dt).min), int(np.iinfo(dt).max))
    return nodata if low <= nodata <= high else None


def grid_from_transform(transform, rows, cols, what):
    """(extent, res) of a north-up grid from an affine transform (a, b, c, d, e, f)."""
    a, b, c, d, e, f = (float(v) for v in tuple(transform)[:6])
    if b != 0.0 or d != 0.0 or not a > 0.0 or not e < 0.0:
        raise ValueError(f"{what}: only north-up grids without rotation are supported "
                         f"(transform {a, b, c, d, e, f})")
    return (c, f + rows * e, c + cols * a, f), (a, -e)


def grid_from_extent(extent, rows, cols, what):
    """(extent, res) of a grid of rows x cols cells that tile `extent` (xmin, ymin, xmax, ymax)."""
    try:
        xmin, ymin, xmax, ymax = (float(v) for v in extent)
    except (TypeError, ValueError):
        raise TypeError(f"{what}: an extent is four numbers (xmin, ymin, xmax, ymax), got {extent!r}") from None
    if not (xmin < xmax and ymin < ymax):
        raise ValueError(f"{what}: extent {extent!r} is empty or inverted (xmin < xmax and ymin < ymax needed)")
    return (xmin, ymin, xmax, ymax), ((xmax - xmin) / cols, (ymax - ymin) / rows)


def _is_transform(obj):
    return all(hasattr(obj, attr) for attr in ("a", "b", "c", "d", "e", "f"))


class _BandSource(_zonix.RasterSource):
    """What every raster source of the package knows beyond the engine's contract."""

    def __init__(self, name, extent, res, nodata, crs, label):
        _zonix.RasterSource.__init__(self)
        self.set_name(name)
        self._extent = extent
        self._res = res
        self._nodata = nodata
        self.crs = crs      # anything pyproj reads, or None when unknown
        self.label = label  # how the user gave it, for messages

    def extent(self):
        return self._extent

    def res(self):
        return self._res

    def nodata_value(self):
        return self._nodata

    def srs_wkt(self):
        if self.crs is None:
            return None
        return self.crs.to_wkt() if hasattr(self.crs, "to_wkt") else str(self.crs)


class ArrayBandSource(_BandSource):
    """One band held in memory; windows are views of it (the engine copies strided ones)."""

    def __init__(self, data, mask, extent, res, nodata, crs, name, label):
        super().__init__(name, extent, res, nodata, crs, label)
        self._data = data
        self._mask = mask

    def read_window(self, x0, y0, nx, ny):
        data = self._data[y0:y0 + ny, x0:x0 + nx]
        if data.shape != (ny, nx):
            raise IndexError(f"{self.label}: window ({x0}, {y0}, {nx}, {ny}) reaches outside "
                             f"the raster of {self._data.shape[0]} x {self._data.shape[1]} cells")
        if self._mask is None:
            return data
        return np.ma.MaskedArray(data, mask=self._mask[y0:y0 + ny, x0:x0 + nx])


class RasterioBandSource(_BandSource):
    """One band of a rasterio dataset, read window by window."""

    def __init__(self, dataset, band, name, label):
        what = f"{label} band {band}"
        rows, cols = dataset.height, dataset.width
        extent, res = grid_from_transform(dataset.transform, rows, cols, what)
        native = dataset.dtypes[band - 1]
        self._dtype = engine_dtype(native, what)
        super().__init__(name, extent, res, engine_nodata(dataset.nodatavals[band - 1], native, what),
                         dataset.crs, label)
        self._dataset = dataset
        self._band = band
        self._shape = (rows, cols)
        flags = {flag.name for flag in dataset.mask_flag_enums[band - 1]}
        # Nodata alone is left to the engine; a mask band or an alpha band needs the mask read.
        self._masked = not flags <= {"all_valid", "nodata"}

    def read_window(self, x0, y0, nx, ny):
        if nx <= 0 or ny <= 0:
            return np.empty((max(ny, 0), max(nx, 0)), self._dtype)
        if x0 < 0 or y0 < 0 or x0 + nx > self._shape[1] or y0 + ny > self._shape[0]:
            raise IndexError(f"{self.label}: window ({x0}, {y0}, {nx}, {ny}) reaches outside "
                             f"the raster of {self._shape[0]} x {self._shape[1]} cells")
        window = ((y0, y0 + ny), (x0, x0 + nx))
        data = self._dataset.read(self._band, window=window, out_dtype=self._dtype)
        if not self._masked:
            return data
        valid = self._dataset.read_masks(self._band, window=window)
        return np.ma.MaskedArray(data, mask=valid == 0)


class ArrayRaster:
    """An in-memory raster for `zonal_stats`: a 2-D array, or a 3-D array of bands (band, row,
    column), on a north-up grid given by an affine `transform` or an `extent` (xmin, ymin, xmax,
    ymax). NaN cells, cells equal to `nodata` and masked cells of a masked array hold no data.
    `crs` is anything pyproj reads (for example "EPSG:32632"), or None when unknown."""

    def __init__(self, array, transform=None, *, extent=None, nodata=None, crs=None):
        if (transform is None) == (extent is None):
            raise TypeError("ArrayRaster needs exactly one of transform and extent")
        self.array = array
        self.transform = transform
        self.extent = extent
        self.nodata = nodata
        self.crs = crs

    def band_sources(self, base, label):
        array = self.array
        mask = None
        if np.ma.isMaskedArray(array):
            mask = np.ma.getmaskarray(array)
            array = np.ma.getdata(array)
        array = np.asarray(array)
        if array.ndim == 2:
            array = array[np.newaxis]
            mask = None if mask is None else mask[np.newaxis]
        elif array.ndim != 3:
            raise ValueError(f"{label}: a raster array has 2 dimensions, or 3 for bands; got shape {array.shape}")
        bands, rows, cols = array.shape
        if bands == 0 or rows == 0 or cols == 0:
            raise ValueError(f"{label}: the raster array of shape {array.shape} has no cells")
        if self.transform is not None:
            if not _is_transform(self.transform):
                raise TypeError(f"{label}: transform must be an affine.Affine, got {self.transform!r}")
            extent, res = grid_from_transform(self.transform, rows, cols, label)
        else:
            extent, res = grid_from_extent(self.extent, rows, cols, label)
        dtype = engine_dtype(array.dtype, label)
        nodata = engine_nodata(self.nodata, array.dtype, label)
        sources = []
        for b in range(bands):
            data = np.ascontiguousarray(array[b], dtype=dtype)
            band_mask = None if mask is None or not mask[b].any() else np.ascontiguousarray(mask[b])
            name = base if bands == 1 else f"{base}_{b + 1}"
            band_label = label if bands == 1 else f"{label} band {b + 1}"
            sources.append(ArrayBandSource(data, band_mask, extent, res, nodata, self.crs, name, band_label))
        return sources


def _is_path(obj):
    return isinstance(obj, (str, os.PathLike))


def _is_remote(path):
    return path.startswith("/vsi") or "://" in path


def check_exists(path, what):
    """Fail with FileNotFoundError naming a local input file that is not there."""
    text = os.fspath(path)
    if not _is_remote(text) and not os.path.exists(text):
        raise FileNotFoundError(f"{what} file not found: {text}")
    return text


def _dataset_sources(dataset, key, default_base, label):
    count = dataset.count
    if count == 1:
        return [RasterioBandSource(dataset, 1, key or default_base, label)]
    descriptions = tuple(dataset.descriptions or ())
    sources = []
    for band in range(1, count + 1):
        if key:
            name = f"{key}_{band}"
        else:
            description = descriptions[band - 1] if band <= len(descriptions) else None
            name = description or f"{default_base}_{band}"
        sources.append(RasterioBandSource(dataset, band, name, label))
    return sources


def _sources_of(value, key, role, stack):
    """Raster sources of one raster given in the `role` argument, named `key` when given."""
    default = "raster" if role == "rasters" else "weights"
    if isinstance(value, _zonix.RasterSourceBase):
        if key:
            value.set_name(key)
        if not value.name():
            raise ValueError(f"{role}: a RasterSource without a name; name it with set_name or a dict key")
        return [value]
    if isinstance(value, ArrayRaster):
        return value.band_sources(key or default, f"{role} raster {key or default!r}")
    if isinstance(value, tuple):
        if len(value) not in (2, 3):
            raise TypeError(f"{role}: an array is given as (array, transform or extent[, nodata]), "
                            f"got a tuple of {len(value)} items")
        array, georef = value[0], value[1]
        nodata = value[2] if len(value) == 3 else None
        raster = (ArrayRaster(array, georef, nodata=nodata) if _is_transform(georef)
                  else ArrayRaster(array, extent=georef, nodata=nodata))
        return raster.band_sources(key or default, f"{role} raster {key or default!r}")
    if isinstance(value, np.ndarray):
        raise TypeError(f"{role}: a NumPy array needs its grid: give (array, transform) or (array, extent)")
    if _is_path(value):
        path = check_exists(value, "raster")
        rasterio = require("rasterio", f"reading the raster {path}")
        try:
            dataset = stack.enter_context(rasterio.open(path))
        except rasterio.errors.RasterioIOError as err:
            raise ValueError(f"cannot read raster {path}: {err}") from err
        return _dataset_sources(dataset, key, Path(path).stem, f"raster {path}")
    if all(hasattr(value, attr) for attr in ("read", "transform", "count", "nodatavals", "mask_flag_enums")):
        label = f"raster {getattr(value, 'name', '')}"
        stem = Path(str(getattr(value, "name", ""))).stem or default
        return _dataset_sources(value, key, stem, label)
    raise TypeError(f"{role}: cannot use {type(value).__name__} as a raster (a path, a rasterio dataset, "
                    f"(array, transform), (array, extent), an ArrayRaster or a dict of these are accepted)")


def raster_sources(given, role, stack):
    """The engine raster sources of the `rasters` or `weights` argument (None gives none).

    Files opened here are closed by `stack`; a dict names its rasters; a list (of rasters or of
    dicts) gives several."""
    if given is None:
        return []
    if isinstance(given, Mapping):
        sources = []
        for key, value in given.items():
            if not isinstance(key, str) or not key:
                raise TypeError(f"{role}: raster names must be non-empty strings, got {key!r}")
            sources.extend(_sources_of(value, key, role, stack))
        return sources
    if isinstance(given, list):
        sources = []
        for value in given:
            sources.extend(raster_sources(value, role, stack) if isinstance(value, Mapping)
                           else _sources_of(value, None, role, stack))
        return sources
    return _sources_of(given, None, role, stack)
