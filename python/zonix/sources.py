"""Raster inputs (files, rasterio datasets, NumPy arrays) as the engine's raster sources."""

import contextlib
import functools
import math
import numbers
import os
import warnings
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

import _zonix

from ._optional import optional, require
from .blocks import BlockReader
from .ellipsoid import row_areas as ellipsoid_row_areas
from .errors import MissingCRSWarning, warn
from .passes import source_grid

# Cell types the engine reads as they are (it says which: uint64 among them, which no other type
# holds); every other numeric type is widened once, at the source, to one that holds all its values
# exactly (unsigned integers would otherwise be read as doubles and lose their integer results).
_ENGINE_TYPES = frozenset(_zonix.value_types)
_WIDENED = {"bool": "int8", "uint8": "int16", "uint16": "int32", "uint32": "int64", "float16": "float32"}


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


class RasterRecipe:
    """What a worker process needs to open one raster band itself: where its cells are, and the
    grid, nodata value, CRS and cell type that the client found.

    `path` and `band`: a file's band, read in blocks of `block` (rows, columns) cells; `array`:
    the position of its (data, mask) pair among the arrays sent with the job; `lazy`: the
    position of a dask-backed DataArray among them, its (y, x) dimensions and whether its rows
    run north to south."""

    def __init__(self, source, shape, dtype, masked, path=None, band=None, block=(1, 1), array=None, lazy=None):
        self.name = source.name()
        self.label = source.label
        self.native = source.native.str
        self.extent = tuple(float(v) for v in source.extent())
        self.res = tuple(float(v) for v in source.res())
        self.nodata = source.nodata_value()
        self.crs = source.srs_wkt()
        self.shape = tuple(int(v) for v in shape)
        self.dtype = np.dtype(dtype).str
        self.masked = masked
        self.path = path
        self.band = band
        self.block = tuple(int(v) for v in block)
        self.array = array
        self.lazy = lazy


def _array_recipe(source, data, mask, arrays):
    """The RasterRecipe of cells held in memory, which travel with the job as an array."""
    arrays.append((data, mask))
    return RasterRecipe(source, data.shape, data.dtype, mask is not None, array=len(arrays) - 1)


def _whole_band(source):
    """The cells of a whole band, with its mask (or None)."""
    rows, cols = source.shape
    cells = source.read_window(0, 0, cols, rows)
    if np.ma.isMaskedArray(cells):
        return np.ma.getdata(cells), np.ma.getmaskarray(cells)
    return cells, None


class BandSource(_zonix.RasterSource):
    """What every raster source of the package knows beyond the engine's contract.

    `native` is the cell type as stored (before any widening); `nodata` is in that type's terms.
    A source that can be sent to worker processes has a `recipe(arrays)` method: the
    RasterRecipe from which a worker opens it itself, appending to `arrays` the cells that must
    travel with the job (arrays, a dataset held in memory, a dask-backed DataArray)."""

    _dtype: np.dtype

    def __init__(self, name, extent, res, nodata, crs, label, native):
        _zonix.RasterSource.__init__(self)
        self.set_name(name)
        self._extent = extent
        self._res = res
        self.native = np.dtype(native)
        self._nodata = engine_nodata(nodata, self.native, label)
        self.crs = crs      # anything pyproj reads, or None when unknown
        self.label = label  # how the user gave it, for messages
        self.given_as = None  # the dict key the user gave it under, if any

    @property
    def cell_dtype(self):
        """The NumPy type of the windows read_window returns."""
        return self._dtype

    def value_type(self):
        # Known without reading: the engine need not ask for a window of no cells.
        return self._dtype.name

    def override_nodata(self, nodata):
        """Replace the raster's own nodata value (None: no cell is nodata by value)."""
        self._nodata = engine_nodata(nodata, self.native, self.label)
        self._hold()

    def _hold(self):
        """Hand the engine the cells it reads in place, for a raster held in memory; nothing else."""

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


def _window_problem(source, shape, x0, y0, nx, ny):
    """An empty window's (empty) cells, or None when the window lies on the raster of `shape`
    (rows, columns); an IndexError for one that reaches outside it."""
    rows, cols = shape
    if nx <= 0 or ny <= 0:
        return np.empty((max(ny, 0), max(nx, 0)), source.cell_dtype)
    if x0 < 0 or y0 < 0 or x0 + nx > cols or y0 + ny > rows:
        raise IndexError(f"{source.label}: window ({x0}, {y0}, {nx}, {ny}) reaches outside "
                         f"the raster of {rows} x {cols} cells")
    return None


class ArrayBandSource(BandSource):
    """One band held in memory. The engine reads its windows in place, without Python (so that
    threads read at once); read_window gives views of it too."""

    def __init__(self, data, mask, extent, res, nodata, crs, name, label, native):
        super().__init__(name, extent, res, nodata, crs, label, native)
        self._dtype = data.dtype
        self._data = data
        self._mask = mask
        self._hold()

    def _hold(self):
        cells = self._data if self._mask is None else np.ma.MaskedArray(self._data, mask=self._mask)
        self.hold_cells(cells, self._nodata)

    def read_window(self, x0, y0, nx, ny):
        data = self._data[y0:y0 + ny, x0:x0 + nx]
        if data.shape != (ny, nx):
            raise IndexError(f"{self.label}: window ({x0}, {y0}, {nx}, {ny}) reaches outside "
                             f"the raster of {self._data.shape[0]} x {self._data.shape[1]} cells")
        if self._mask is None:
            return data
        return np.ma.MaskedArray(data, mask=self._mask[y0:y0 + ny, x0:x0 + nx])

    @property
    def shape(self):
        """(rows, columns) of the band."""
        return self._data.shape

    def recipe(self, arrays):
        return _array_recipe(self, self._data, self._mask, arrays)


class RasterioBandSource(BandSource):
    """One band of a rasterio dataset, read window by window, or from cached blocks (`use_blocks`)."""

    def __init__(self, dataset, band, name, label):
        what = f"{label} band {band}"
        rows, cols = dataset.height, dataset.width
        extent, res = grid_from_transform(dataset.transform, rows, cols, what)
        native = dataset.dtypes[band - 1]
        self._dtype = engine_dtype(native, what)
        super().__init__(name, extent, res, dataset.nodatavals[band - 1], dataset.crs, label, native)
        self._dataset = dataset
        self._band = band
        self._shape = (rows, cols)
        flags = {flag.name for flag in dataset.mask_flag_enums[band - 1]}
        # Nodata alone is left to the engine; a mask band or an alpha band needs the mask read.
        self._masked = not flags <= {"all_valid", "nodata"}
        self._blocks = None

    def use_blocks(self, cache):
        """Serve windows from the blocks of `cache` (a BlockCache), or read each directly with None.

        A VRT assembles its cells from other files, possibly resampled, so it is always read as asked."""
        usable = cache is not None and hasattr(self._dataset, "block_shapes") \
            and getattr(self._dataset, "driver", None) != "VRT"
        self._blocks = BlockReader(self._dataset, self._band, self._dtype, self._masked, cache) if usable else None
        self._hold()

    def _hold(self):
        # The engine reads windows of the cached blocks itself, on its threads, and asks
        # read_window only for blocks not decoded yet.
        if self._blocks is None:
            self.read_blocks(None, 0, 1, 1, self._dtype)
            return
        rows, cols = self._blocks.block_shape
        self.read_blocks(self._blocks.store, self._blocks.raster, rows, cols, self._dtype, self._nodata)

    @property
    def blocks(self):
        """The BlockReader that serves the windows, or None when they are read directly."""
        return self._blocks

    @property
    def shape(self):
        """(rows, columns) of the band."""
        return self._shape

    def recipe(self, arrays):
        path = self._dataset.name
        if path.startswith("/vsimem/"):
            # A dataset held in this process's memory: its cells travel as an array.
            data, mask = _whole_band(self)
            return _array_recipe(self, data, mask, arrays)
        if not _is_remote(path):
            path = os.path.abspath(path)
        return RasterRecipe(self, self._shape, self._dtype, self._masked, path=path, band=self._band,
                            block=self._dataset.block_shapes[self._band - 1])

    def read_window(self, x0, y0, nx, ny):
        empty = _window_problem(self, self._shape, x0, y0, nx, ny)
        if empty is not None:
            return empty
        try:
            if self._blocks is not None:
                cached = self._blocks.read(x0, y0, nx, ny)
                if cached is not None:
                    return cached
            window = ((y0, y0 + ny), (x0, x0 + nx))
            data = self._dataset.read(self._band, window=window, out_dtype=self._dtype)
            if not self._masked:
                return data
            valid = self._dataset.read_masks(self._band, window=window)
            return np.ma.MaskedArray(data, mask=valid == 0)
        except OSError as err:
            # rasterio's own text ("Read failed. See previous exception for details.") names no
            # file (the label does); GDAL's reason is the exception it chains.
            raise type(err)(f"{self.label}: reading band {self._band}, window ({x0}, {y0}, {nx}, {ny}) failed: "
                            f"{err.__cause__ or err}{retries_note(self._dataset.name)}") from err


class ArrayRaster:
    """An in-memory raster for `zonal_stats`: a 2-D array, or a 3-D array of bands (band, row,
    column), on a north-up grid given by an affine `transform` or an `extent` (xmin, ymin, xmax,
    ymax). NaN cells, cells equal to `nodata` and masked cells of a masked array hold no data.
    `crs` is anything pyproj reads (for example "EPSG:32632"), or None when unknown. With `dim`
    (a name, as "time"), a 3-D array is one raster whose first axis is that dimension, its steps
    named by `coords` (numbers from 1 without them) and read in place."""

    def __init__(self, array, transform=None, *, extent=None, nodata=None, crs=None, dim=None, coords=None):
        if (transform is None) == (extent is None):
            raise TypeError("ArrayRaster needs exactly one of transform and extent")
        if dim is not None and (not isinstance(dim, str) or not dim):
            raise TypeError(f"ArrayRaster: dim names the first axis of a 3-D array, a non-empty str; got {dim!r}")
        if coords is not None and dim is None:
            raise TypeError("ArrayRaster: coords name the steps of a dimension, which dim names")
        self.array = array
        self.transform = transform
        self.extent = extent
        self.nodata = nodata
        self.crs = crs
        self.dim = dim
        self.coords = coords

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
        if self.dim is not None:
            if np.ndim(self.array) != 3:
                raise ValueError(f"{label}: dim {self.dim!r} names the first axis of a 3-D array; got shape "
                                 f"{array.shape}")
            coords = np.arange(1, bands + 1) if self.coords is None else np.asarray(self.coords)
            if coords.shape != (bands,):
                raise ValueError(f"{label}: {bands} steps along {self.dim!r}, and {len(coords)} coords")
            cells = array if array.dtype == dtype else array.astype(dtype)
            if mask is not None and not mask.any():
                mask = None
            return [ArrayCubeSource(cells, mask, extent, res, self.nodata, self.crs, base, label, array.dtype, self.dim,
                                    coords)]
        sources = []
        for b in range(bands):
            data = np.ascontiguousarray(array[b], dtype=dtype)
            band_mask = None if mask is None or not mask[b].any() else np.ascontiguousarray(mask[b])
            name = base if bands == 1 else f"{base}_{b + 1}"
            band_label = label if bands == 1 else f"{label} band {b + 1}"
            sources.append(ArrayBandSource(data, band_mask, extent, res, self.nodata, self.crs, name, band_label,
                                           array.dtype))
        return sources


def _is_path(obj):
    return isinstance(obj, (str, os.PathLike))


def _is_remote(path):
    return path.startswith("/vsi") or "://" in path


def http_retries(retries, delay):
    """GDAL's settings that retry an HTTP request failing with a transient error (a 5xx answer,
    429, a dropped connection) `retries` times, the first after `delay` seconds and each next
    one after about twice as long."""
    return {"GDAL_HTTP_MAX_RETRY": str(retries), "GDAL_HTTP_RETRY_DELAY": repr(float(delay))}


def retries_note(path):
    """What a failed read of the raster at `path` says of GDAL's retries: for a remote raster,
    how many retries of a failing request were made before giving up; else nothing."""
    if not _is_remote(os.fspath(path)):
        return ""
    rasterio = require("rasterio", f"reading the raster {path}")
    try:
        retries = rasterio.env.getenv().get("GDAL_HTTP_MAX_RETRY")
    except rasterio.errors.EnvError:  # no settings of this call's: GDAL's own, which retry nothing
        retries = None
    if not retries or str(retries) == "0":
        return " (HTTP requests are not retried: http_retries=0)"
    return f" (after {retries} retries of a failing HTTP request)"


def reads_files(*given):
    """Whether any of the rasters given (arguments of raster_sources) is read through GDAL: a
    path, a rasterio dataset or band."""
    pending = list(given)
    while pending:
        value = pending.pop()
        if isinstance(value, Mapping) and not _is_xarray(value, "Dataset"):
            pending.extend(value.values())
        elif isinstance(value, list):
            pending.extend(value)
        elif isinstance(value, tuple) and value:
            pending.append(value[0])  # (path or dataset, band), rasterio's Band, (array, transform)
        elif _is_path(value) or type(value).__module__.split(".")[0] == "rasterio":
            return True
    return False


def as_crs(crs):
    """`crs` (anything pyproj reads, or an object with to_wkt) as a pyproj CRS."""
    pyproj = require("pyproj", "comparing coordinate reference systems")
    if isinstance(crs, pyproj.CRS):
        return crs
    return pyproj.CRS.from_user_input(crs.to_wkt() if hasattr(crs, "to_wkt") else crs)


def check_exists(path, what):
    """Fail with FileNotFoundError naming a local input file that is not there."""
    text = os.fspath(path)
    if not _is_remote(text) and not os.path.exists(text):
        raise FileNotFoundError(f"{what} file not found: {text}")
    return text


def _band_numbers(bands, count, label):
    """The 1-based band numbers chosen of a dataset of `count` bands (None: all of them)."""
    if bands is None:
        return list(range(1, count + 1))
    chosen = [bands] if isinstance(bands, numbers.Integral) else list(bands)
    if not chosen:
        raise ValueError(f"{label}: no band chosen")
    for band in chosen:
        if isinstance(band, bool) or not isinstance(band, numbers.Integral):
            raise TypeError(f"{label}: a band is chosen by its number (1 is the first), got {band!r}")
        if not 1 <= int(band) <= count:
            raise ValueError(f"{label}: there is no band {band}; the raster has {count} band"
                             f"{'s' if count > 1 else ''} (numbered from 1)")
    return [int(band) for band in chosen]


def _dataset_sources(dataset, key, default_base, label, bands=None):
    count = dataset.count
    chosen = _band_numbers(bands, count, label)
    if count == 1:
        return [RasterioBandSource(dataset, 1, key or default_base, label)]
    descriptions = tuple(dataset.descriptions or ())
    sources = []
    for band in chosen:
        if key:
            name = key if len(chosen) == 1 else f"{key}_{band}"
        else:
            description = descriptions[band - 1] if band <= len(descriptions) else None
            name = description or f"{default_base}_{band}"
        sources.append(RasterioBandSource(dataset, band, name, label))
    return sources


def _is_dataset(value):
    return all(hasattr(value, attr) for attr in ("read", "transform", "count", "nodatavals", "mask_flag_enums"))


def _open_dataset(path, stack):
    path = check_exists(path, "raster")
    rasterio = require("rasterio", f"reading the raster {path}")
    try:
        return path, stack.enter_context(rasterio.open(path))
    except rasterio.errors.RasterioIOError as err:
        raise ValueError(f"cannot read raster {path}: {err}{retries_note(path)}") from err


def _file_sources(value, bands, key, role, stack):
    """Sources of a raster file or a rasterio dataset, all bands or the chosen ones."""
    if _is_path(value):
        path, dataset = _open_dataset(value, stack)
        return _dataset_sources(dataset, key, Path(path).stem, f"raster {path}", bands)
    label = f"raster {getattr(value, 'name', '')}"
    stem = Path(str(getattr(value, "name", ""))).stem or ("raster" if role == "rasters" else "weights")
    return _dataset_sources(value, key, stem, label, bands)


def _is_band_choice(value):
    """(path or dataset, band or bands), or rasterio's Band (dataset, band, dtype, shape)."""
    if type(value).__name__ == "Band" and hasattr(value, "ds") and hasattr(value, "bidx"):
        return True
    return len(value) == 2 and (_is_path(value[0]) or _is_dataset(value[0]))


def _sources_of(value, key, role, stack, values=None):
    """Raster sources of one raster given in the `role` argument, named `key` when given; the
    weights "cell_area" are made on the grid of the values rasters `values`."""
    default = "raster" if role == "rasters" else "weights"
    if isinstance(value, str) and value == CELL_AREA and role == "weights" and values is not None:
        return [cell_area_source(values, key or CELL_AREA)]
    if isinstance(value, _zonix.RasterSourceBase):
        if key:
            value.set_name(key)
        if not value.name():
            raise ValueError(f"{role}: a RasterSource without a name; name it with set_name or a dict key")
        return [value]
    if isinstance(value, ArrayRaster):
        return value.band_sources(key or default, f"{role} raster {key or default!r}")
    if isinstance(value, Stack):
        return _stack_sources(value, key, role, stack)
    if _is_xarray(value, "DataArray") or _is_xarray(value, "Dataset"):
        return xarray_sources(value, key, default, f"{role} raster {key or getattr(value, 'name', None) or default!r}")
    if isinstance(value, tuple):
        if _is_band_choice(value):
            choice: Any = value  # a pair, or rasterio's Band
            dataset, bands = (choice.ds, choice.bidx) if hasattr(choice, "bidx") else choice
            return _file_sources(dataset, bands, key, role, stack)
        if len(value) not in (2, 3):
            raise TypeError(f"{role}: an array is given as (array, transform or extent[, nodata]), and a band "
                            f"of a file as (path, band); got a tuple of {len(value)} items")
        array, georef = value[0], value[1]
        nodata = value[2] if len(value) == 3 else None
        raster = (ArrayRaster(array, georef, nodata=nodata) if _is_transform(georef)
                  else ArrayRaster(array, extent=georef, nodata=nodata))
        return raster.band_sources(key or default, f"{role} raster {key or default!r}")
    if isinstance(value, np.ndarray):
        raise TypeError(f"{role}: a NumPy array needs its grid: give (array, transform) or (array, extent)")
    if _is_path(value) or _is_dataset(value):
        return _file_sources(value, None, key, role, stack)
    raise TypeError(f"{role}: cannot use {type(value).__name__} as a raster (a path, a rasterio dataset, "
                    f"(path, band), (array, transform), (array, extent), an ArrayRaster, an xarray DataArray "
                    f"or Dataset, or a dict of these are accepted)")


# ---- xarray -----------------------------------------------------------------------------------

# Names of the (x, y) dimensions looked for when rioxarray does not know them.
_SPATIAL_DIMS = (("x", "y"), ("lon", "lat"), ("longitude", "latitude"), ("easting", "northing"))


def _is_xarray(value, kind):
    return any(c.__module__.split(".")[0] == "xarray" and c.__name__ == kind for c in type(value).__mro__)


def _spatial_dims(array):
    """The (x, y) dimension names of a DataArray or Dataset, or None."""
    if optional("rioxarray") is not None:
        try:
            dims = array.rio.x_dim, array.rio.y_dim
        except Exception:  # rioxarray raises its own error when it finds none
            dims = None
        if dims is not None and all(dim in array.dims for dim in dims):
            return dims
    for x, y in _SPATIAL_DIMS:
        if x in array.dims and y in array.dims:
            return x, y
    return None


def _axis(coords, what, label):
    """(first cell centre, signed cell size) of a regular coordinate axis."""
    values = np.asarray(coords, dtype=np.float64)
    step = (values[-1] - values[0]) / (len(values) - 1)
    if not (np.isfinite(step) and step != 0.0
            and np.all(np.abs(np.diff(values) - step) <= abs(step) * 1e-6)):
        raise ValueError(f"{label}: the {what} coordinates are not evenly spaced, so they are no grid")
    return float(values[0]), float(step)


def _recorded_transform(array):
    """(a, b, c, d, e, f) of the transform recorded with the array (the GeoTransform of its grid
    mapping, as GDAL and rioxarray write it), or None."""
    name = array.encoding.get("grid_mapping", array.attrs.get("grid_mapping", "spatial_ref"))
    ref = array.coords.get(name) if isinstance(name, str) else None
    if ref is None:
        return None
    try:
        c, a, b, f, d, e = (float(v) for v in ref.attrs["GeoTransform"].split())
    except (AttributeError, KeyError, TypeError, ValueError):
        return None
    return a, b, c, d, e, f


def _xarray_grid(array, xdim, ydim, label):
    """(extent, res, north_up) of a DataArray's cells, from its coordinates (or the transform
    recorded with them) or, for a single row or column, from rioxarray's transform."""
    nx, ny = array.sizes[xdim], array.sizes[ydim]
    if nx == 0 or ny == 0:
        raise ValueError(f"{label}: the array has no cells")
    if nx > 1 and ny > 1 and xdim in array.coords and ydim in array.coords:
        x0, dx = _axis(array.coords[xdim].values, xdim, label)
        y0, dy = _axis(array.coords[ydim].values, ydim, label)
        xmin = x0 - dx / 2
        ymax = y0 - dy / 2 if dy < 0 else y0 + dy * (ny - 1) + dy / 2
        # The recorded transform, when the coordinates are its cell centres, places the cells as
        # the raster's own corners are placed; centres give them back only to a few units in the
        # last place.
        recorded = _recorded_transform(array)
        if recorded is not None:
            a, b, c, d, e, f = recorded
            top = f if e < 0 else f + e * ny
            if b == 0.0 and d == 0.0 and all(abs(u - v) <= abs(size) * 1e-6 for u, v, size in
                                             ((a, dx, dx), (e, dy, dy), (c, xmin, dx), (top, ymax, dy))):
                xmin, ymax, dx, dy = c, top, a, e
    else:
        require("rioxarray", f"{label}: the grid of an array without coordinates")
        with warnings.catch_warnings():
            # rioxarray multiplies affine transforms with an operator that affine deprecates.
            warnings.simplefilter("ignore", PendingDeprecationWarning)
            a, b, c, d, e, f = tuple(array.rio.transform())[:6]
        if b != 0.0 or d != 0.0:
            raise ValueError(f"{label}: only north-up grids without rotation are supported")
        # The transform's own origin, so that the engine's cell edges are its corners exactly.
        xmin, dx, dy = c, a, e
        ymax = f if dy < 0 else f + dy * ny
    if dx < 0:
        raise ValueError(f"{label}: the {xdim} coordinates decrease; grids run west to east")
    north_up = dy < 0
    res = (dx, abs(dy))
    return (xmin, ymax - ny * res[1], xmin + nx * res[0], ymax), res, north_up


def _xarray_nodata(array):
    if optional("rioxarray") is not None:
        nodata = array.rio.nodata
        if nodata is not None:
            return nodata
    for attr in ("_FillValue", "nodata", "missing_value"):
        if array.attrs.get(attr) is not None:
            return array.attrs[attr]
    return None


def _xarray_crs(array):
    if optional("rioxarray") is not None:
        crs = array.rio.crs
        if crs is not None:
            return crs
    for holder in (array.attrs, *(array.coords[c].attrs for c in ("spatial_ref", "crs") if c in array.coords)):
        for attr in ("crs_wkt", "spatial_ref", "crs"):
            if isinstance(holder.get(attr), str):
                return holder[attr]
    return None


class XarrayBandSource(BandSource):
    """One 2-D band of an xarray DataArray, read window by window (lazy and dask-backed arrays
    load only the window)."""

    def __init__(self, array, xdim, ydim, name, label):
        extent, res, north_up = _xarray_grid(array, xdim, ydim, label)
        super().__init__(name, extent, res, _xarray_nodata(array), _xarray_crs(array), label, array.dtype)
        self._dtype = engine_dtype(array.dtype, label)
        self._array = array.transpose(ydim, xdim)
        self._dims = (ydim, xdim)
        self._shape = (array.sizes[ydim], array.sizes[xdim])
        self._north_up = north_up
        self._hold()

    def _hold(self):
        # Cells already in memory as a NumPy array are read in place; lazy and dask-backed arrays
        # are read window by window, so that only what is needed is loaded.
        if not isinstance(getattr(self._array.variable, "_data", None), np.ndarray):
            return
        data = self._array.values
        if not self._north_up:
            data = data[::-1]
        self.hold_cells(np.ascontiguousarray(data, dtype=self._dtype), self._nodata)

    def read_window(self, x0, y0, nx, ny):
        rows, cols = self._shape
        empty = _window_problem(self, self._shape, x0, y0, nx, ny)
        if empty is not None:
            return empty
        # A grid stored south-up (rows by increasing y) is read bottom to top and turned over.
        first = y0 if self._north_up else rows - y0 - ny
        window = self._array.isel({self._dims[0]: slice(first, first + ny), self._dims[1]: slice(x0, x0 + nx)})
        data = np.asarray(window.values)
        if not self._north_up:
            data = data[::-1]
        return np.ascontiguousarray(data, dtype=self._dtype)

    @property
    def shape(self):
        """(rows, columns) of the band."""
        return self._shape

    def recipe(self, arrays):
        if type(self._array.data).__module__.split(".")[0] != "dask":
            data, mask = _whole_band(self)
            return _array_recipe(self, data, mask, arrays)
        # Chunks are computed on the workers, each task's under its own window only.
        arrays.append(self._array)
        chunks = self._array.chunks
        return RasterRecipe(self, self._shape, self._dtype, False, block=(chunks[0][0], chunks[1][0]),
                            lazy=(len(arrays) - 1, self._dims, self._north_up))


def _band_label(value):
    return value.item() if isinstance(value, np.generic) else value


def _data_array_sources(array, key, default, label):
    dims = _spatial_dims(array)
    if dims is None:
        raise ValueError(f"{label}: no x and y dimensions among {tuple(array.dims)} (name them x and y, "
                         f"or set them with rio.set_spatial_dims)")
    xdim, ydim = dims
    others = [dim for dim in array.dims if dim not in dims]
    base = key or (str(array.name) if array.name is not None else default)
    if not others:
        return [XarrayBandSource(array, xdim, ydim, base, label)]
    if len(others) > 1:
        raise ValueError(f"{label}: an array of dimensions {tuple(array.dims)} has more than one beyond "
                         f"{xdim} and {ydim}; select one with .sel or .isel")
    dim = others[0]
    if array.sizes[dim] == 1:
        # A single step, as a single-band file opened by rioxarray has: a plain raster.
        return [XarrayBandSource(array.isel({dim: 0}), xdim, ydim, base, label)]
    return [XarrayCubeSource(array, xdim, ydim, dim, base, label)]


def xarray_sources(value, key, default, label):
    """Sources of a DataArray (one raster, with the dimension of a third one) or a Dataset (a
    raster per data variable on the x and y dimensions, named after it)."""
    if _is_xarray(value, "DataArray"):
        return _data_array_sources(value, key, default, label)
    sources = []
    for name, variable in value.data_vars.items():
        dims = _spatial_dims(variable)
        if dims is None or variable.ndim < 2:
            continue  # bounds, time stamps and other variables off the grid
        sources.extend(_data_array_sources(variable, f"{key}_{name}" if key else str(name), default,
                                           f"{label} variable {name!r}"))
    if not sources:
        raise ValueError(f"{label}: the Dataset has no variable on x and y dimensions")
    return sources


def raster_sources(given, role, stack, values=None):
    """The engine raster sources of the `rasters` or `weights` argument (None gives none).

    Files opened here are closed by `stack`; a dict names its rasters; a list (of rasters or of
    dicts) gives several. Weights "cell_area" are the areas of the cells of `values` (the values
    rasters' sources)."""
    if given is None:
        return []
    if isinstance(given, Mapping) and not _is_xarray(given, "Dataset"):
        sources = []
        for key, value in given.items():
            if not isinstance(key, str) or not key:
                raise TypeError(f"{role}: raster names must be non-empty strings, got {key!r}")
            for source in _sources_of(value, key, role, stack, values):
                if isinstance(source, BandSource):
                    source.given_as = key
                sources.append(source)
        return sources
    if isinstance(given, list):
        sources = []
        for value in given:
            sources.extend(raster_sources(value, role, stack, values) if isinstance(value, Mapping)
                           else _sources_of(value, None, role, stack, values))
        return sources
    return _sources_of(given, None, role, stack, values)


def _nodata_number(value, what):
    if value is not None and (isinstance(value, bool) or not isinstance(value, numbers.Real)):
        raise TypeError(f"{what} must be a number or None, got {value!r}")
    return value


def override_nodata(nodata, values, weights):
    """Apply the `nodata` argument of zonal_stats: a number replaces the nodata value of every
    values raster; a dict maps raster names (a band's name or the key a raster was given under,
    values or weights) to numbers. Weights keep their own unless named, since a value meant for
    the values rasters would silently mark weights too."""
    if nodata is None:
        return
    if isinstance(nodata, Mapping):
        targets: list[tuple[BandSource, float | None]] = []
        for name, value in nodata.items():
            _nodata_number(value, f"nodata[{name!r}]")
            chosen = [s for s in values + weights if s.name() == name or getattr(s, "given_as", None) == name]
            if not chosen:
                names = ", ".join(repr(s.name()) for s in values + weights)
                raise ValueError(f"nodata: no raster is called {name!r} (rasters: {names})")
            targets.extend((source, value) for source in chosen)
    else:
        _nodata_number(nodata, "nodata")
        targets = [(source, nodata) for source in values]
    for source, value in targets:
        if not isinstance(source, BandSource):
            raise TypeError(f"nodata: the raster {source.name()!r} is a RasterSource of your own; "
                            f"give its nodata value through its nodata_value method")
        source.override_nodata(value)


# ---- rasters with a further dimension ---------------------------------------------------------


def step_labels(coords):
    """How the steps of a dimension are named in result columns: datetimes as ISO dates (with the
    time of day only where a step has one), other coordinates as their text."""
    values = np.asarray(coords)
    if values.dtype.kind == "M":
        unit: Any
        if (values.astype("datetime64[D]") == values).all():
            unit = "D"
        elif (values.astype("datetime64[s]") == values).all():
            unit = "s"
        else:
            unit = "auto"
        return [str(v) for v in np.datetime_as_string(values, unit=unit)]
    labels = []
    for value in values.tolist():
        if hasattr(value, "isoformat"):  # cftime's dates of other calendars, datetime objects
            text = value.isoformat()
            labels.append(text[:-9] if text.endswith("T00:00:00") else text)
        else:
            labels.append(str(_band_label(value)))
    return labels


@contextlib.contextmanager
def _scheduler(sync):
    """Dask computes in the calling thread when `sync` (inside a worker's task), else as it would."""
    if not sync:
        yield
        return
    import dask

    with dask.config.set(scheduler="sync"):
        yield


# The most bytes of steps of a cube in a file (a multi-band file, a DataArray opened without dask)
# that one read takes, counted in whole planes.
STEP_READ_BYTES = 1 << 28


class CubeSource(BandSource):
    """A raster with a dimension beyond its x and y (time, band): one raster to stat descriptors
    and to the caller, whose results keep the dimension. The engine never reads it as it is: the
    stats that allow it are computed for all steps at once from read_steps, the others step by
    step from step(i), the raster of step i alone, read as a raster of that step alone is.

    `dim` names the dimension, `coords` holds its coordinate values and `labels` names each step
    in result columns. `whole_reads`: whether one read may hold the window of many features
    (cells in memory, or computed chunk by chunk), rather than one read per feature (files)."""

    whole_reads = True
    shape: tuple[int, int]  # (rows, columns) of a step

    def __init__(self, name, extent, res, nodata, crs, label, native, dim, coords, labels):
        super().__init__(name, extent, res, nodata, crs, label, native)
        self.dim = dim
        self.coords = np.asarray(coords)
        self.labels = list(labels)
        self._steps = {}

    @property
    def steps(self):
        """The number of steps."""
        return len(self.labels)

    def read_window(self, x0, y0, nx, ny):
        if nx <= 0 or ny <= 0:
            return np.empty((max(ny, 0), max(nx, 0)), self._dtype)
        raise RuntimeError(f"{self.label}: a raster with the dimension {self.dim!r} is read step by step")

    def step(self, i):
        """The raster source of step `i` alone, under the cube's name and nodata value."""
        source = self._steps.get(i)
        if source is None:
            source = self._make_step(i)
            source.set_name(self.name())
            source.override_nodata(self.nodata_value())
            self._steps[i] = source
        return source

    def _make_step(self, i):
        raise NotImplementedError

    def override_nodata(self, nodata):
        super().override_nodata(nodata)
        for source in self._steps.values():
            source.override_nodata(self.nodata_value())

    def step_chunks(self):
        """The ranges [first, last) of steps read at once: at most STEP_READ_BYTES of whole planes
        (at least one), so that a large feature over many steps of a file is not read whole."""
        plane = self.shape[0] * self.shape[1] * self.cell_dtype.itemsize
        edges = np.unique(np.r_[np.arange(0, self.steps, max(1, STEP_READ_BYTES // max(plane, 1))), self.steps])
        return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:])]

    def read_steps(self, x0, y0, nx, ny, first, last):
        """(cells, mask) of the window at steps [first, last): the cells as a (step, row, column)
        array of cell_dtype, rows from the top, a view of the source's own where it can be;
        the mask True where a cell has no value, or None."""
        raise NotImplementedError


class _XarrayStep(XarrayBandSource):
    """One step of a DataArray cube; inside a worker's task its chunks are computed there."""

    def __init__(self, array, xdim, ydim, name, label, sync):
        super().__init__(array, xdim, ydim, name, label)
        self._sync = sync

    def read_window(self, x0, y0, nx, ny):
        with _scheduler(self._sync):
            return super().read_window(x0, y0, nx, ny)


class XarrayCubeSource(CubeSource):
    """A DataArray with one dimension beyond x and y; dask-backed arrays are read a chunk of steps
    at a time, computing only the window's cells."""

    def __init__(self, array, xdim, ydim, dim, name, label, sync=False):
        extent, res, north_up = _xarray_grid(array, xdim, ydim, label)
        count = array.sizes[dim]
        coords = array.coords[dim].values if dim in array.coords else np.arange(1, count + 1)
        super().__init__(name, extent, res, _xarray_nodata(array), _xarray_crs(array), label, array.dtype, dim,
                         coords, step_labels(coords))
        self._dtype = engine_dtype(array.dtype, label)
        self._given = array
        self._array = array.transpose(dim, ydim, xdim)
        self._xy = (xdim, ydim)
        self.shape = (array.sizes[ydim], array.sizes[xdim])
        self._north_up = north_up
        self._sync = sync

    @property
    def lazy(self):
        """Whether the cells are a dask array's, computed as they are read."""
        return type(self._array.data).__module__.split(".")[0] == "dask"

    def _make_step(self, i):
        return _XarrayStep(self._given.isel({self.dim: i}), *self._xy, self.name(),
                           f"{self.label} {self.dim} {self.labels[i]}", self._sync)

    def step_chunks(self):
        if not self.lazy:
            return super().step_chunks()  # a file's variable opened lazily, or cells in memory
        edges = np.cumsum((0, *self._array.chunks[0]))
        return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:])]

    def read_steps(self, x0, y0, nx, ny, first, last):
        whole = (x0, y0, nx, ny) == (0, 0, self.shape[1], self.shape[0])
        cells = self._block(first, last) if whole and self.lazy else None
        if cells is None:
            top = y0 if self._north_up else self.shape[0] - y0 - ny
            ydim, xdim = self._array.dims[1:]
            window = self._array.isel({self.dim: slice(first, last), ydim: slice(top, top + ny),
                                       xdim: slice(x0, x0 + nx)})
            # Computed in this thread: dask's pool of threads holds about two chunks more at its
            # peak (a chunk of steps is usually one task, which gains nothing from the pool).
            with _scheduler(True):
                cells = np.asarray(window.values)
        if not self._north_up:
            cells = cells[:, ::-1]
        return (cells if cells.dtype == self._dtype else cells.astype(self._dtype)), None

    def _block(self, first, last):
        """The cells of steps [first, last) when they are one block of the dask array, whole planes:
        that block as its task makes it, without the copy that computing a slice adds. None
        otherwise."""
        chunks = self._array.chunks
        edges = np.cumsum((0, *chunks[0]))
        if len(chunks[1]) != 1 or len(chunks[2]) != 1 or first not in edges:
            return None
        i = int(np.searchsorted(edges, first))
        if edges[i + 1] != last:
            return None
        import dask.local

        data = self._array.data
        return np.asarray(dask.local.get_sync(data.__dask_graph__(), data.__dask_keys__()[i][0][0]))

    def recipe(self, arrays):
        arrays.append(self._given)
        opener = functools.partial(_open_xarray_cube, len(arrays) - 1, *self._xy, self.dim, self.name(), self.label)
        return CubeRecipe(self, opener)


def _open_xarray_cube(index, xdim, ydim, dim, name, label, arrays, stack):
    return XarrayCubeSource(arrays[index], xdim, ydim, dim, name, label, sync=True)


class ArrayCubeSource(CubeSource):
    """A 3-D array in memory (step, row, column) as one raster; its steps and windows are views."""

    def __init__(self, data, mask, extent, res, nodata, crs, name, label, native, dim, coords):
        super().__init__(name, extent, res, nodata, crs, label, native, dim, coords, step_labels(coords))
        self._dtype = data.dtype
        self._data = data
        self._mask = mask
        self.shape = data.shape[1:]

    def _make_step(self, i):
        mask = None if self._mask is None else self._mask[i]
        return ArrayBandSource(self._data[i], mask, self._extent, self._res, None, self.crs, self.name(),
                               f"{self.label} {self.dim} {self.labels[i]}", self.native)

    def step_chunks(self):
        return [(0, self.steps)]  # every read is a view

    def read_steps(self, x0, y0, nx, ny, first, last):
        window = (slice(first, last), slice(y0, y0 + ny), slice(x0, x0 + nx))
        return self._data[window], None if self._mask is None else self._mask[window]

    def recipe(self, arrays):
        arrays.append((self._data, self._mask))
        opener = functools.partial(_open_array_cube, len(arrays) - 1, self._extent, self._res, self.srs_wkt(),
                                   self.name(), self.label, self.native.str, self.dim, self.coords)
        return CubeRecipe(self, opener)


def _open_array_cube(index, extent, res, crs, name, label, native, dim, coords, arrays, stack):
    data, mask = arrays[index]
    return ArrayCubeSource(data, mask, extent, res, None, crs, name, label, native, dim, coords)


class Stack:
    """The bands of a raster file as one raster with a band dimension, for `zonal_stats`: a path
    or a rasterio dataset, all its bands or the chosen ones (numbers from 1), the dimension
    named `dim`. Its steps are named by the bands' descriptions when every chosen band has a
    distinct one, else by their numbers. A plain path gives one raster per band instead."""

    def __init__(self, raster, bands=None, dim="band"):
        if not isinstance(dim, str) or not dim:
            raise TypeError(f"Stack: dim names the dimension, a non-empty str; got {dim!r}")
        self.raster = raster
        self.bands = bands
        self.dim = dim


class RasterioCubeSource(CubeSource):
    """Chosen bands of a rasterio dataset as the steps of one raster. Each feature's window of all
    steps is one read; a step alone is read as its band would be (RasterioBandSource)."""

    whole_reads = False

    def __init__(self, dataset, bands, name, label, dim):
        rows, cols = dataset.height, dataset.width
        extent, res = grid_from_transform(dataset.transform, rows, cols, label)
        natives = {dataset.dtypes[b - 1] for b in bands}
        nodatas = {dataset.nodatavals[b - 1] for b in bands}
        if len(natives) > 1 or len(nodatas) > 1:
            raise ValueError(f"{label}: bands {bands} have different cell types or nodata values "
                             f"({', '.join(sorted(map(str, natives)))}; {', '.join(map(str, nodatas))}), so they "
                             f"are no steps of one raster; give them as separate rasters")
        descriptions = [(dataset.descriptions or ())[b - 1] if b <= len(dataset.descriptions or ()) else None
                        for b in bands]
        named = all(descriptions) and len(set(descriptions)) == len(descriptions)
        coords = np.array(descriptions if named else bands, dtype=object if named else np.int64)
        native = natives.pop()
        super().__init__(name, extent, res, nodatas.pop(), dataset.crs, label, native, dim, coords,
                         step_labels(coords))
        self._dtype = engine_dtype(native, label)
        self._dataset = dataset
        self._bands = list(bands)
        self.shape = (rows, cols)
        self._masked = any(not {flag.name for flag in dataset.mask_flag_enums[b - 1]} <= {"all_valid", "nodata"}
                           for b in bands)
        self._cache = None

    def _make_step(self, i):
        source = RasterioBandSource(self._dataset, self._bands[i], self.name(), self.label)
        if self._cache is not None:
            source.use_blocks(self._cache)
        return source

    def use_blocks(self, cache):
        """Serve the steps read one at a time from `cache` (a BlockCache, or None)."""
        self._cache = cache
        for source in self._steps.values():
            source.use_blocks(cache)

    def read_steps(self, x0, y0, nx, ny, first, last):
        window = ((y0, y0 + ny), (x0, x0 + nx))
        indexes = self._bands[first:last]
        try:
            cells = self._dataset.read(indexes, window=window, out_dtype=self._dtype)
            mask = self._dataset.read_masks(indexes, window=window) == 0 if self._masked else None
        except OSError as err:
            raise type(err)(f"{self.label}: reading bands {indexes}, window ({x0}, {y0}, {nx}, {ny}) failed: "
                            f"{err.__cause__ or err}") from err
        return cells, mask

    def recipe(self, arrays):
        path = self._dataset.name
        if path.startswith("/vsimem/"):
            raise TypeError(f"workers=: the raster {self.name()!r} is a dataset held in this process's memory; "
                            f"give its bands as a file")
        if not _is_remote(path):
            path = os.path.abspath(path)
        opener = functools.partial(_open_file_cube, path, tuple(self._bands), self.name(), self.label, self.dim)
        return CubeRecipe(self, opener)


def _open_file_cube(path, bands, name, label, dim, arrays, stack):
    rasterio = require("rasterio", f"reading the raster {path}")
    try:
        dataset = stack.enter_context(rasterio.open(path))
    except rasterio.errors.RasterioIOError as err:
        raise ValueError(f"a worker cannot read raster {path}: {err}") from err
    return RasterioCubeSource(dataset, list(bands), name, label, dim)


class CubeRecipe(RasterRecipe):
    """What a worker process needs to open a raster with a further dimension (or any source that
    opens itself): `opener(arrays, stack)` makes the source, which then takes the client's nodata
    value."""

    def __init__(self, source, opener):
        super().__init__(source, source.shape, source.cell_dtype, False)
        self.opener = opener

    def open(self, box, arrays, stack):
        """The source in a worker's task (`box`: where its features lie; not needed)."""
        source = self.opener(arrays, stack)
        source.override_nodata(self.nodata)
        return source


def _stack_sources(value, key, role, stack):
    """The one cube source of a Stack given in the `role` argument."""
    raster = value.raster
    if _is_path(raster):
        path, dataset = _open_dataset(raster, stack)
        stem, label = Path(path).stem, f"raster {path}"
    elif _is_dataset(raster):
        dataset, stem = raster, Path(str(getattr(raster, "name", ""))).stem
        label = f"raster {getattr(raster, 'name', '')}"
    else:
        raise TypeError(f"{role}: a Stack is made of a raster file's path or a rasterio dataset, "
                        f"got {type(raster).__name__}")
    bands = _band_numbers(value.bands, dataset.count, label)
    name = key or stem or ("raster" if role == "rasters" else "weights")
    return [RasterioCubeSource(dataset, bands, name, label, value.dim)]


class ProbeSource(BandSource):
    """Every cell of a grid holding its own number (row x columns + column), without nodata: read
    as values, it tells which cells a feature covers, in the order the accumulator meets them."""

    def __init__(self, source):
        """The cells of the grid of `source`, which has a `shape` (rows, columns)."""
        super().__init__(f"{source.name()}_cells", source.extent(), source.res(), None, None, source.label, "int64")
        self._dtype = np.dtype(np.int64)
        self.cols = source.shape[1]

    def read_window(self, x0, y0, nx, ny):
        rows = np.arange(y0, y0 + max(ny, 0), dtype=np.int64)[:, np.newaxis] * self.cols
        return rows + np.arange(x0, x0 + max(nx, 0), dtype=np.int64)


# ---- cell areas as weights -------------------------------------------------------------------

CELL_AREA = "cell_area"  # weights="cell_area": every cell weighted by its area on the ellipsoid


class CellAreaSource(BandSource):
    """The area of every cell of a grid of longitudes and latitudes on the ellipsoid of its CRS, in
    square metres: the same along a row, from the row's two parallels. No cell lacks a value."""

    def __init__(self, name, extent, res, crs, areas, label):
        super().__init__(name, extent, res, None, crs, label, "float64")
        self._dtype = np.dtype(np.float64)
        self.areas = np.asarray(areas, dtype=np.float64)  # by row, from the top
        self.shape = (len(self.areas), int(round((extent[2] - extent[0]) / res[0])))

    def read_window(self, x0, y0, nx, ny):
        empty = _window_problem(self, self.shape, x0, y0, nx, ny)
        if empty is not None:
            return empty
        return np.broadcast_to(self.areas[y0:y0 + ny, np.newaxis], (ny, nx))

    def recipe(self, arrays):
        opener = functools.partial(_open_cell_area, self.name(), self._extent, self._res, self.srs_wkt(), self.areas,
                                   self.label)
        return CubeRecipe(self, opener)


def _open_cell_area(name, extent, res, crs, areas, label, arrays, stack):
    return CellAreaSource(name, extent, res, crs, areas, label)


def _lonlat_extent(extent):
    xmin, ymin, xmax, ymax = extent
    return -360.0 <= xmin and xmax <= 360.0 and -90.0 <= ymin and ymax <= 90.0


def cell_area_source(values, name):
    """The CellAreaSource on the grid of the values rasters `values`, named `name`. Refused with
    a ValueError unless they share one grid of longitudes and latitudes: a projected CRS has cells
    of one area. Rasters without a CRS whose extent fits longitudes and latitudes are taken to be
    on WGS 84, with a MissingCRSWarning."""
    label = f"weights {name!r} (cell_area)"
    grids = {source_grid(source) for source in values}
    if not values or None in grids:
        raise ValueError(f"{label}: cell areas are made on the grid of the values rasters, and none can say its grid")
    if len(grids) > 1:
        raise ValueError(f"{label}: cell areas are made on the grid of the values rasters, and these lie on "
                         f"{len(grids)} different grids ({', '.join(repr(s.name()) for s in values)}); compute "
                         f"them in separate calls")
    xmin, ymin, xmax, ymax, dx, dy = grids.pop()
    require("pyproj", "weights='cell_area'")  # the message when it is missing
    crs = next((source.crs for source in values if getattr(source, "crs", None) is not None), None)
    if crs is None:
        if not _lonlat_extent((xmin, ymin, xmax, ymax)):
            raise ValueError(f"{label}: the rasters have no coordinate reference system, and their extent "
                             f"({xmin:g}, {ymin:g}, {xmax:g}, {ymax:g}) is not one of longitudes and latitudes; "
                             f"give them a geographic CRS (rio.write_crs)")
        warn("cell_area: the rasters have no coordinate reference system; their cells are taken as degrees of "
             "longitude and latitude on the WGS 84 ellipsoid (give them a CRS, as with rio.write_crs, to choose "
             "another)", MissingCRSWarning)
        crs = "EPSG:4326"
    crs = as_crs(crs)
    if not crs.is_geographic:
        kind = "projected" if crs.is_projected else "not geographic"
        raise ValueError(f"{label}: the rasters' CRS ({crs.name}) is {kind}: its cells all have the same area, so "
                         f"weighting by it changes nothing; use the unweighted stats (mean, sum)")
    ellipsoid = crs.ellipsoid
    radians = crs.axis_info[0].unit_conversion_factor  # radians per unit of the axes
    rows = int(round((ymax - ymin) / dy))
    edges = (ymax - dy * np.arange(rows + 1)) * radians
    areas = ellipsoid_row_areas(ellipsoid.semi_major_metre, ellipsoid.semi_minor_metre, edges, dx * radians)
    return CellAreaSource(name, (xmin, ymin, xmax, ymax), (dx, dy), crs, areas, label)
