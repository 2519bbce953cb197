"""zonal_stats: vectors, rasters and stats in, one table of results out."""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from contextlib import ExitStack
from typing import Any, Literal, Union

from . import distributed, run
from .blocks import DEFAULT_CACHE_MB
from .errors import (InvalidGeometryWarning, LongitudeWarning, MissingCRSWarning, NoOverlapWarning, ProcessingError,
                     ReprojectionFailureWarning, ReprojectionWarning)
from .options import GEOMETRY_OUTPUTS as GEOMETRY_OUTPUTS  # importable from here as before
from .options import STRATEGIES as STRATEGIES
from .options import Options
from .phases import phase
from .writers import Result, build_output

__all__ = ["InvalidGeometryWarning", "LongitudeWarning", "MissingCRSWarning", "NoOverlapWarning", "ProcessingError",
           "ReprojectionFailureWarning", "ReprojectionWarning", "compute", "zonal_stats"]

# The forms of zonal_stats' arguments, which its docstring tells.
Vectors = Any
Rasters = Any
Stat = Union[str, Callable[..., Any], tuple[str, Callable[..., Any]]]
Stats = Union[Stat, Sequence[Stat]]


def zonal_stats(vectors: Vectors, rasters: Rasters, stats: Stats, *, weights: Rasters = None,
                nodata: float | Mapping[str, float] | None = None, include_cols: str | Sequence[str] = (),
                include_geom: bool = False, output: str | os.PathLike[str] = "pandas", wide: bool = False,
                class_names: Mapping[float, str] | None = None, prefix: str = "", layer: str | int | None = None,
                vectors_crs: Any = None, fix_invalid: bool = False,
                strategy: Literal["auto", "feature", "raster"] = "auto", max_cells_in_memory: int | None = None,
                block_cache_mb: float = DEFAULT_CACHE_MB, progress: bool = False, workers: int | None = None,
                min_coverage: float = 0.0, http_retries: int = 3, http_retry_delay: float = 0.5,
                threads: int | None = None, long: bool = False) -> Any:
    """Statistics of raster cells under every vector feature, with exact cell coverage.

    vectors: a vector file path, a GeoDataFrame, shapely geometries, or GeoJSON-like features (a
        FeatureCollection or a list of features); a dask-geopandas GeoDataFrame gives a lazy
        result (see below).
    rasters, weights: a raster file path (a multi-band file gives one raster per band), a rasterio
        dataset, (path or dataset, band) or rasterio.band(dataset, band) for chosen bands,
        zonix.Stack(path or dataset) for the bands of a file as one raster with a band dimension,
        (array, transform) or (array, extent) with a 2-D array or a 3-D array of bands, an
        ArrayRaster, an xarray DataArray (a third dimension, as time, makes one raster with that
        dimension) or Dataset (a raster per variable), a list of these, or a dict name -> any of
        these to name them. The stats of a raster with a further dimension are computed at every
        step, and its columns are named after the steps (tas_mean_2000-01-01). weights="cell_area"
        weights every cell by its area on the ellipsoid of the rasters' geographic CRS.
    stats: a stat descriptor ("mean", "mean(dem)", "quantile(dem,q=0.9)", "w=weighted_mean(dem,pop)",
        or several in one str: "min max mean"), a Python function, a (name, function) pair, or a
        list of these. Besides the engine's stats: std, range (max - min), percentile_N and counts
        (the covered cells of every class).
        A function is called per feature as f(values, coverage), or f(values, coverage, weights)
        when weights are given and it takes them, with NumPy arrays of the covered cells.
        Only the weighted stats, weights and functions that take weights read the weights raster;
        every other stat is computed on its values raster's own grid, as without weights. A
        malformed descriptor, or a quantile q outside [0, 1], raises ValueError before any
        input is read.
    nodata: a number that replaces the nodata value of every values raster, or a dict raster
        name -> number (a band's name or the name a raster was given under; weights included).
    include_cols: input columns copied to the output, first.
    include_geom: carry each input geometry (in the input's CRS) into the table outputs; the
        geometry outputs ("geopandas", "geojson", .gpkg, .geojson, .parquet) always carry it.
    output: "pandas", "geopandas", "geojson", "xarray" (a Dataset of dimensions (feature, <the
        rasters' further dimension>), one variable per stat), or a file path ending in .csv,
        .parquet (GeoParquet), .gpkg or .geojson (the file is written and its path returned).
    wide: turn every class result (frac, weighted_frac, counts) into one column per class, classes
        sorted (lc_frac_10, lc_frac_20, ...), instead of a map class -> result per feature;
        class_names {class: label} names the classes (lc_frac_forest, or the map's keys).
    prefix: put before every result column's name.
    layer: the layer to read of a multi-layer vector file.
    vectors_crs: the vectors' coordinate reference system, replacing the one they declare.
    fix_invalid: repair invalid geometries with shapely's make_valid (otherwise they are warned about).
    strategy: "feature" (feature by feature), "raster" (raster block by block, all features held) or
        "auto" (the one expected to be faster; see zonix.strategy and the README), which the "zonix"
        logger names at debug level. Both give the same results when the rasters share one extent.
    max_cells_in_memory: largest block of cells read at once; None keeps the engine's default.
    block_cache_mb: megabytes of decoded raster blocks (tiles or strips) kept during the call, GDAL's
        own cache included, so that many small reads of a file cost a slice each; 0 reads every
        window directly. At most 2**43.
    progress: show a progress bar over the work done.
    workers: compute on this many worker processes, through Dask distributed: on the active
        Dask client when there is one, else on a local cluster started for the call. None
        computes in this process. The results are the same either way.
    min_coverage: leave out of every statistic the cells a polygon covers by less than this
        fraction (0 to 1); 0, the default, keeps every covered cell. Lines keep every cell they
        cross (their coverage is a length); a point's cell is covered wholly.
    http_retries, http_retry_delay: how often GDAL tries a request for a remote raster again
        (over HTTP, S3 and the like) when it fails with an error that may pass (a 5xx answer,
        429, a dropped connection), 0 to 10 times, and how many seconds it waits before the
        first retry (0 to 30; about twice as long before each next one). An error of a read that
        still fails says how many retries were made.
    threads: engine threads computing the features at once: None (the default) uses every core the
        process may run on, 1 computes on the calling thread alone. The results are identical
        for every number. With workers, and for a dask-geopandas frame, each task computes on
        one thread unless told otherwise.
    long: one row per feature and step of the rasters' further dimension (a column named after
        it holds the step), one column per stat, instead of one column per stat and step.

    The output has one row per input feature, in input order. A statistic without a value (the
    minimum of a feature without cells) is missing: NaN, or <NA> in an integer column. Vectors in
    another coordinate reference system than the rasters are reprojected to the rasters' (with a
    ReprojectionWarning); a feature that cannot be (ReprojectionFailureWarning) has every result
    missing. Vectors without one are taken to be in the rasters' (MissingCRSWarning). Longitudes
    counted from another meridian than the rasters' are moved onto them (LongitudeWarning). A
    point takes the cell holding it, covered wholly. A dask-geopandas GeoDataFrame gives a dask
    DataFrame (a dask-geopandas one for output="geopandas") with the caller's partitions and
    index, computed by whatever scheduler is active.

    Arguments that make no sense raise ValueError or TypeError, before any input is read where
    they can be judged then. A stat that cannot be built from the rasters given raises StatError
    (a ValueError; UnknownStatError, UnknownRasterError, MissingWeightsError and BandCountError
    say which part is wrong and carry it); a failure while computing raises ProcessingError (a
    RuntimeError) naming the feature when it can, caused by what failed (UserFunctionError for a
    Python function given as a stat, GeosError for GEOS). These kinds and the warnings above are
    all ZonixErrors.
    """
    lazy = distributed.is_lazy_frame(vectors)
    options = Options(nodata=nodata, include_cols=include_cols, include_geom=include_geom, output=output, wide=wide,
                      class_names=class_names, prefix=prefix, layer=layer, vectors_crs=vectors_crs,
                      fix_invalid=fix_invalid, strategy=strategy, max_cells_in_memory=max_cells_in_memory,
                      block_cache_mb=block_cache_mb, progress=progress, workers=workers, min_coverage=min_coverage,
                      http_retries=http_retries, http_retry_delay=http_retry_delay, threads=threads, long=long,
                      lazy=lazy)
    if lazy:
        return distributed.lazy_zonal_stats(vectors, rasters, stats, weights, options)
    result = compute(vectors, rasters, stats, weights, options)
    with phase("output"):
        return build_output(result, options.output, options.include_geom, long=options.long)


def compute(vectors: Vectors, rasters: Rasters, stats: Stats, weights: Rasters = None,
            options: Options | None = None) -> Result:
    """The Result of a zonal_stats call, before it is turned into an output: on worker processes
    when `options` ask for them and the job is worth starting them, else in this process."""
    options = Options() if options is None else options
    with ExitStack() as stack:
        with phase("prepare"):
            call = run.prepare(vectors, rasters, stats, weights, options, stack)
        if options.workers is not None and distributed.worth_workers(call.geometries, call.sources, options.workers):
            fields = distributed.run(call)
        else:
            with phase("compute"):
                fields = call.checked_fields()
    with phase("result"):
        return call.result(fields)
