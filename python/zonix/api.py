"""zonal_stats: vectors, rasters and stat descriptors in, one table of results out."""

import difflib
import numbers
import warnings
from collections import Counter
from contextlib import ExitStack

import numpy as np

import _zonix

from . import distributed
from ._optional import require
from .sources import override_nodata, raster_sources
from .vectors import ROW_FIELD, FeatureSource, check_geometries, geometry_payloads, read_vectors, reproject
from .writers import OUTPUT_KINDS, Result, TableWriter, build_output, check_output

STRATEGIES = {
    "feature": _zonix.FeatureSequentialProcessor,
    "raster": _zonix.RasterSequentialProcessor,
}

GEOMETRY_OUTPUTS = ("geopandas", "geojson")


class ReprojectionWarning(UserWarning):
    """The vectors were transformed into the rasters' coordinate reference system."""


class NoOverlapWarning(UserWarning):
    """No feature reaches any raster: every result is that of an empty feature."""


class ProcessingError(RuntimeError):
    """The engine stopped while processing; the message says at which feature when it can."""

    feature = None  # the input position of that feature, when known


def _descriptors(stats):
    if isinstance(stats, str):
        stats = [stats]
    try:
        stats = list(stats)
    except TypeError:
        raise TypeError(f"stats must be a stat descriptor or a list of them, got {type(stats).__name__}") from None
    for stat in stats:
        if not isinstance(stat, str):
            raise TypeError(f"stats: every stat descriptor is a str, got {stat!r}")
    if not stats:
        raise ValueError("stats: no stat requested (for example stats=\"mean\")")
    return stats


def _column_names(include_cols):
    if isinstance(include_cols, str):
        include_cols = [include_cols]
    names = list(include_cols)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"include_cols: column names are str, got {name!r}")
    for name, count in Counter(names).items():
        if count > 1:
            raise ValueError(f"include_cols: column {name!r} is listed {count} times")
    return names


def _listing(sources):
    return ", ".join(repr(s.name()) for s in sources) or "none"


def _explain(descriptor, err, rasters, weights):
    """The engine's complaint about one stat descriptor, in terms of what the caller gave."""
    if isinstance(err, _zonix.UnknownRasterError):
        return (f"stat {descriptor!r} names the raster {err.raster!r}, which was not given "
                f"(rasters: {_listing(rasters)}; weights: {_listing(weights)})")
    if isinstance(err, _zonix.UnknownStatError):
        close = difflib.get_close_matches(err.stat.strip().lower(), _zonix.stat_names(), n=1)
        hint = f"; did you mean {close[0]!r}?" if close else ""
        return f"stat {descriptor!r}: unknown stat name {err.stat!r}{hint}"
    if isinstance(err, _zonix.BandCountError):
        return (f"stat {descriptor!r} applies band by band, but there are {err.value_bands} raster bands "
                f"({_listing(rasters)}) and {err.weight_bands} weight bands ({_listing(weights)}); "
                f"give as many weight bands as raster bands, or a single one")
    if isinstance(err, _zonix.MissingWeightsError):
        return (f"stat {descriptor!r} is weighted, but no weights raster was given "
                f"(pass weights=..., or name both rasters as in weighted_mean(values,weights))")
    return f"stat {descriptor!r}: {err}"


def _prepare(descriptors, rasters, weights):
    """The engine's operations, with the descriptor that produced each."""
    operations, origins = [], []
    for descriptor in descriptors:
        try:
            prepared = _zonix.prepare_operations([descriptor], rasters, weights)
        except (RuntimeError, ValueError) as err:
            raise ValueError(_explain(descriptor, err, rasters, weights)) from err
        operations.extend(prepared)
        origins.extend([descriptor] * len(prepared))
    return operations, origins


def _check_source_names(rasters, weights):
    counts = Counter(source.name() for source in rasters + weights)
    for name, count in counts.items():
        if count > 1:
            raise ValueError(f"the raster name {name!r} is given {count} times; every raster and weights "
                             f"band needs its own name (name them with a dict, e.g. {{'dem': 'dem.tif'}})")


def _check_field_names(names, origins, include_cols, with_geometry):
    # Two results of one name would overwrite each other in the output feature.
    for name, count in Counter(names).items():
        if count > 1:
            sources = sorted({origin for n, origin in zip(names, origins) if n == name})
            raise ValueError(f"{count} results would all be called {name!r} (from {', '.join(map(repr, sources))}); "
                             f"give them distinct names, as in 'low=quantile(dem,q=0.28)'")
    taken = set(include_cols) | ({"geometry"} if with_geometry else set()) | {ROW_FIELD}
    for name, origin in zip(names, origins):
        if name in taken:
            raise ValueError(f"the result of stat {origin!r} would be called {name!r}, which is already an "
                             f"output column; give it another name, as in 'm={origin}'")


def _grid_of(source):
    try:
        xmin, ymin, xmax, ymax = (float(v) for v in source.extent())
        dx, dy = (float(v) for v in source.res())
    except Exception:  # a caller's own source that cannot say: the engine will judge it
        return None
    return (xmin, ymin, xmax, ymax), (dx, dy)


def _compatible(a, b):
    """Whether the engine merges two grids, by its own rule."""
    try:
        return _zonix.grids_compatible(*a, *b)
    except ValueError:  # a grid the engine cannot build: it says so itself when it gets there
        return True


def _check_grids(operations):
    # Every operation's rasters are merged into one working grid, which needs compatible grids.
    used = []
    for op in operations:
        for source in (op.values, op.weights):
            if source is not None and all(source is not seen for seen in used):
                used.append(source)
    grids = [(source, _grid_of(source)) for source in used]
    grids = [(source, grid) for source, grid in grids if grid is not None]
    for i, (first, a) in enumerate(grids):
        for second, b in grids[i + 1:]:
            if not _compatible(a, b):
                (ae, (adx, ady)), (be, (bdx, bdy)) = a, b
                raise ValueError(
                    f"rasters {first.name()!r} and {second.name()!r} are on incompatible grids: cells of "
                    f"{adx:g} x {ady:g} and {bdx:g} x {bdy:g} with top-left corners ({ae[0]:g}, {ae[3]:g}) "
                    f"and ({be[0]:g}, {be[3]:g}); cell sizes must be whole multiples of each other and the "
                    f"grids aligned on shared cell edges")


def _crs_of(source):
    crs = getattr(source, "crs", None)
    if crs is None and not hasattr(source, "crs"):
        crs = source.srs_wkt()
    return crs


def _as_crs(crs):
    pyproj = require("pyproj", "comparing coordinate reference systems")
    return pyproj.CRS.from_user_input(crs.to_wkt() if hasattr(crs, "to_wkt") else crs)


def _raster_crs(sources):
    """The one CRS of all rasters that know theirs, or None when none does."""
    known = [(source, crs) for source in sources if (crs := _crs_of(source)) is not None]
    if not known:
        return None
    first, crs = known[0][0], _as_crs(known[0][1])
    for source, other in known[1:]:
        other = _as_crs(other)
        if not crs.equals(other, ignore_axis_order=True):
            raise ValueError(f"rasters {first.name()!r} and {source.name()!r} have different coordinate reference "
                             f"systems ({crs.name} and {other.name}); bring them onto one first")
    return crs


def _check_overlap(table, geometries, sources):
    # Features that all miss the rasters most often mean a CRS that is wrong or unknown.
    if not table.shapely or not len(table):
        return
    shapely = require("shapely", "checking where the features lie")
    present = np.array([g is not None for g in geometries], dtype=bool)
    if not present.any():
        return
    fxmin, fymin, fxmax, fymax = shapely.total_bounds(geometries[present])
    extents = [source.extent() for source in sources]
    rxmin, rymin = min(e[0] for e in extents), min(e[1] for e in extents)
    rxmax, rymax = max(e[2] for e in extents), max(e[3] for e in extents)
    if fxmin < rxmax and rxmin < fxmax and fymin < rymax and rymin < fymax:
        return
    warnings.warn(f"no feature lies on the rasters: the features span ({fxmin:g}, {fymin:g}, {fxmax:g}, {fymax:g}), "
                  f"the rasters ({rxmin:g}, {rymin:g}, {rxmax:g}, {rymax:g}); are both in the same coordinate "
                  f"reference system?", NoOverlapWarning, stacklevel=3)


def _placeholder(sources):
    """WKT of a small square clear of every raster, standing in for a missing geometry.

    The engine stops at a feature without a geometry; a square that covers no cell gets the
    results of an empty feature instead, which is what a missing geometry should give."""
    xmin = min(source.extent()[0] for source in sources)
    ymin = min(source.extent()[1] for source in sources)
    size = max(max(source.res()) for source in sources)
    x0, x1, y0, y1 = xmin - 3 * size, xmin - 2 * size, ymin, ymin + size
    return f"POLYGON(({x0!r} {y0!r}, {x1!r} {y0!r}, {x1!r} {y1!r}, {x0!r} {y1!r}, {x0!r} {y0!r}))"


def _feature_label(table, include_cols, position):
    label = f"feature {position}"
    if include_cols:
        try:
            label += f" ({include_cols[0]}={list(table.column(include_cols[0]))[position]!r})"
        except (IndexError, KeyError):
            pass
    return label


def _run(payloads, operations, names, strategy, max_cells, progress, describe):
    count = len(payloads)
    bar = None
    if progress:
        tqdm = require("tqdm", "progress=True")
        bar = tqdm.tqdm(total=count, unit="feature", desc="zonix")
    writer = TableWriter(names, count, (lambda: bar.update(1)) if bar is not None else None)
    source = FeatureSource(payloads)
    processor = STRATEGIES[strategy](source, writer)
    try:
        for op in operations:
            processor.add_operation(op)
        processor.add_col(ROW_FIELD)  # so that the writer knows which input feature each result belongs to
        if max_cells is not None:
            processor.set_max_cells_in_memory(max_cells)
        processor.process()
    except (RuntimeError, ValueError, IndexError, TypeError) as err:
        position = source.position if strategy == "feature" else None
        error = ProcessingError(f"{'processing' if position is None else describe(position)}: {err}")
        error.feature = position
        raise error from err
    finally:
        if bar is not None:
            bar.close()
    if writer.written != count:
        raise ProcessingError(f"{writer.written} of {count} features were written")
    return writer.columns


def zonal_stats(vectors, rasters, stats, *, weights=None, nodata=None, include_cols=(), include_geom=False,
                output="pandas", strategy="feature", max_cells_in_memory=None, progress=False, workers=None):
    """Statistics of raster cells under every vector feature, with exact cell coverage.

    vectors: a vector file path, a GeoDataFrame, shapely geometries, or GeoJSON-like features (a
        FeatureCollection or a list of features); a dask-geopandas GeoDataFrame gives a lazy
        result (see below).
    rasters, weights: a raster file path (a multi-band file gives one raster per band), a rasterio
        dataset, (path or dataset, band) or rasterio.band(dataset, band) for chosen bands,
        (array, transform) or (array, extent) with a 2-D array or a 3-D array of bands, an
        ArrayRaster, an xarray DataArray (a 3-D one gives bands) or Dataset (a raster per
        variable), a list of these, or a dict name -> any of these to name them.
    nodata: a number that replaces the nodata value of every values raster, or a dict raster
        name -> number (a band's name or the name a raster was given under; weights included).
    stats: a stat descriptor or a list of them, as "mean", "mean(dem)", "quantile(dem,q=0.9)" or
        "w=weighted_mean(dem,pop)".
    include_cols: input columns copied to the output, first.
    include_geom: carry each input geometry (in the input's CRS) into the table outputs; the
        geometry outputs ("geopandas", "geojson", .gpkg, .geojson) always carry it.
    output: "pandas", "geopandas", "geojson", or a file path ending in .csv, .parquet, .gpkg or
        .geojson (the file is written and its path returned).
    strategy: "feature" (feature by feature) or "raster" (raster block by block, all features held).
    max_cells_in_memory: largest block of cells read at once; None keeps the engine's default.
    progress: show a progress bar over features.
    workers: compute on this many worker processes, through Dask distributed: on the active
        Dask client when there is one, else on a local cluster started for the call. None
        computes in this process. The results are the same either way.

    The output has one row per input feature, in input order. Vectors in another coordinate
    reference system than the rasters are reprojected to the rasters' (with a ReprojectionWarning).
    A dask-geopandas GeoDataFrame gives a dask DataFrame (a dask-geopandas one for
    output="geopandas") with the caller's partitions and index, computed by whatever scheduler
    is active.
    """
    if distributed.is_lazy_frame(vectors):
        return distributed.lazy_zonal_stats(vectors, rasters, stats, weights=weights, nodata=nodata,
                                            include_cols=include_cols, include_geom=include_geom, output=output,
                                            strategy=strategy, max_cells_in_memory=max_cells_in_memory,
                                            progress=progress, workers=workers)
    check_output(output)
    with_geometry = include_geom or output in GEOMETRY_OUTPUTS or (
        output not in OUTPUT_KINDS and str(output).lower().endswith((".gpkg", ".geojson")))
    result = compute(vectors, rasters, stats, weights=weights, nodata=nodata, include_cols=include_cols,
                     with_geometry=with_geometry, strategy=strategy, max_cells_in_memory=max_cells_in_memory,
                     progress=progress, workers=workers)
    return build_output(result, output, include_geom)


def compute(vectors, rasters, stats, *, weights=None, nodata=None, include_cols=(), with_geometry=False,
            strategy="feature", max_cells_in_memory=None, progress=False, workers=None):
    """The Result of a zonal_stats call, before it is turned into an output."""
    descriptors = _descriptors(stats)
    include_cols = _column_names(include_cols)
    if strategy not in STRATEGIES:
        raise ValueError(f"strategy must be 'feature' or 'raster', got {strategy!r}")
    if max_cells_in_memory is not None and (isinstance(max_cells_in_memory, bool)
                                            or not isinstance(max_cells_in_memory, numbers.Integral)
                                            or max_cells_in_memory < 1):
        raise ValueError(f"max_cells_in_memory must be a positive integer, got {max_cells_in_memory!r}")
    distributed.check_workers(workers)

    with ExitStack() as stack:
        values = raster_sources(rasters, "rasters", stack)
        if not values:
            raise ValueError("rasters: no raster given")
        weight_sources = raster_sources(weights, "weights", stack)
        _check_source_names(values, weight_sources)
        override_nodata(nodata, values, weight_sources)
        raster_crs = _raster_crs(values + weight_sources)

        table = read_vectors(vectors)
        missing = [name for name in include_cols if name not in table.column_names]
        if missing:
            raise ValueError(f"include_cols: no column {missing[0]!r} in the vectors "
                             f"(columns: {', '.join(map(repr, table.column_names)) or 'none'})")
        check_geometries(table)

        operations, origins = _prepare(descriptors, values, weight_sources)
        names = [op.name for op in operations]
        _check_field_names(names, origins, include_cols, with_geometry)
        _check_grids(operations)

        geometries = table.geometries
        if raster_crs is not None and table.crs is not None and len(table):
            vector_crs = _as_crs(table.crs)
            if not vector_crs.equals(raster_crs, ignore_axis_order=True):
                warnings.warn(f"the vectors ({vector_crs.name}) are reprojected to the rasters' coordinate "
                              f"reference system ({raster_crs.name})", ReprojectionWarning, stacklevel=3)
                geometries = reproject(table, raster_crs)
        _check_overlap(table, geometries, values + weight_sources)
        payloads = geometry_payloads(table, geometries, _placeholder(values + weight_sources))

        describe = lambda position: _feature_label(table, include_cols, position)  # noqa: E731
        if workers is None:
            columns = _run(payloads, operations, names, strategy, max_cells_in_memory, progress, describe)
        else:
            columns = distributed.run(geometries, values, weight_sources, descriptors, names, strategy=strategy,
                                      max_cells=max_cells_in_memory, progress=progress, workers=workers,
                                      describe=describe)
    return Result(table, table.geometries, names, columns, include_cols)
