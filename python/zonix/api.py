"""zonal_stats: vectors, rasters and stats in, one table of results out."""

import difflib
import numbers
import warnings
from collections import Counter
from contextlib import ExitStack

import numpy as np

import _zonix

from . import distributed, plan
from ._optional import require
from .blocks import DEFAULT_CACHE_MB, cache_mb_problem, use_block_cache
from .passes import Progress, group, source_grid
from .sources import override_nodata, raster_sources
from .strategy import choose as choose_strategy
from .vectors import (ROW_FIELD, FeatureSource, InvalidGeometryWarning, LongitudeWarning, MissingCRSWarning,
                      Payloads, ReprojectionFailureWarning, ReprojectionWarning, check_geometries, check_validity,
                      place, read_vectors)
from .writers import GEOMETRY_SUFFIXES, OUTPUT_KINDS, Result, TableWriter, build_output, check_output, decimal

STRATEGIES = {
    "feature": _zonix.FeatureSequentialProcessor,
    "raster": _zonix.RasterSequentialProcessor,
}

GEOMETRY_OUTPUTS = ("geopandas", "geojson")

__all__ = ["InvalidGeometryWarning", "LongitudeWarning", "MissingCRSWarning", "NoOverlapWarning", "ProcessingError",
           "ReprojectionFailureWarning", "ReprojectionWarning", "compute", "zonal_stats"]


class NoOverlapWarning(UserWarning):
    """No feature reaches any raster: every result is that of an empty feature."""


class ProcessingError(RuntimeError):
    """The engine stopped while processing; the message says at which feature when it can."""

    feature = None  # the input position of that feature, when known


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


def _explain(request, err, rasters, weights):
    """The engine's complaint about one stat, in terms of what the caller gave."""
    text, descriptor = request.text, request.descriptor
    if isinstance(err, _zonix.UnknownRasterError):
        name = err.raster
        if name == descriptor.values and any(source.name() == name for source in weights):
            return (f"stat {text!r} takes its values from {name!r}, which is given only as weights; give it in "
                    f"rasters= to summarise it, or use it as the weights of a weighted stat, as in "
                    f"'weighted_{descriptor.stat}(raster,{name})'")
        return (f"stat {text!r} names the raster {name!r}, which was not given "
                f"(rasters: {_listing(rasters)}; weights: {_listing(weights)})")
    if isinstance(err, _zonix.UnknownStatError):
        close = difflib.get_close_matches(err.stat.strip().lower(), _zonix.stat_names() + plan.ALIASES, n=1)
        hint = f"; did you mean {close[0]!r}?" if close else ""
        return f"stat {text!r}: unknown stat name {err.stat!r}{hint}"
    if isinstance(err, _zonix.BandCountError):
        return (f"stat {text!r} applies band by band, but there are {err.value_bands} raster bands "
                f"({_listing(rasters)}) and {err.weight_bands} weight bands ({_listing(weights)}); "
                f"give as many weight bands as raster bands, or a single one")
    if isinstance(err, _zonix.MissingWeightsError):
        if weights and descriptor.values:
            return (f"stat {text!r} names its values raster but not its weights raster; name both, as in "
                    f"'{descriptor.stat}({descriptor.values},{weights[0].name()})'")
        return (f"stat {text!r} is weighted, but no weights raster was given "
                f"(pass weights=..., or name both rasters as in weighted_mean(values,weights))")
    return f"stat {text!r}: {err}"


def _prepare(request, stat, rasters, weights):
    """The engine's operations for one stat of a request, named by the engine."""
    args = request.args if stat == request.engine_stats[0] else {}
    try:
        return _zonix.prepare_operations([request.descriptor.engine_text(stat, args)], rasters, weights)
    except (RuntimeError, ValueError) as err:
        raise ValueError(_explain(request, err, rasters, weights)) from err


def _check_source_names(rasters, weights):
    counts = Counter(source.name() for source in rasters + weights)
    for name, count in counts.items():
        if count > 1:
            raise ValueError(f"the raster name {name!r} is given {count} times; every raster and weights "
                             f"band needs its own name (name them with a dict, e.g. {{'dem': 'dem.tif'}})")


def _check_field_names(names, origins, include_cols, with_geometry):
    # Two results of one name would overwrite each other in the table.
    for name, count in Counter(names).items():
        if count > 1:
            sources = sorted({origin for n, origin in zip(names, origins) if n == name})
            raise ValueError(f"{count} results would all be called {name!r} (from {', '.join(map(repr, sources))}); "
                             f"give them distinct names, as in 'low=quantile(dem,q=0.28)'")
    taken = set(include_cols) | ({"geometry"} if with_geometry else set())
    for name, origin in zip(names, origins):
        if name in taken:
            raise ValueError(f"the result of stat {origin!r} would be called {name!r}, which is already an "
                             f"output column; give it another name, as in 'm={origin}'")


def _grid_of(source):
    grid = source_grid(source)
    return None if grid is None else (grid[:4], grid[4:])


def _compatible(a, b):
    """Whether the engine merges two grids, by its own rule."""
    try:
        return _zonix.grids_compatible(*a, *b)
    except ValueError:  # a grid the engine cannot build: it says so itself when it gets there
        return True


def _check_grids(operations):
    # A weighted operation's two rasters are merged into one grid, which needs compatible grids;
    # operations on different grids run in separate passes.
    for _, values, weights in operations:
        if weights is None:
            continue
        a, b = _grid_of(values), _grid_of(weights)
        if a is not None and b is not None and not _compatible(a, b):
            (ae, (adx, ady)), (be, (bdx, bdy)) = a, b
            raise ValueError(
                f"rasters {values.name()!r} and {weights.name()!r} are on incompatible grids: cells of "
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
                  f"reference system?", NoOverlapWarning, stacklevel=4)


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


class _Plan:
    """The engine operations of one call and how their results become the result columns.

    Every operation gets an internal field name; the package names the columns. Hidden
    operations share the accumulator of the operation they serve (same rasters): a count tells
    whether a feature has cells, the distinct values give the classes of the wide form."""

    def __init__(self, class_names):
        self.operations = []  # (operation, values, weights)
        # (kind, column name, origin, internal field names, precision, integers: see _results)
        self.columns = []
        self.class_names = class_names
        self._hidden = {}

    def add(self, make, values, weights):
        """Add the operation `make(base name)`; returns its field name and what the engine added to it."""
        base = f"{plan.INTERNAL}{len(self.operations)}"
        op = make(base, values, weights)
        self.operations.append((op, values, weights))
        return op.name, op.name[len(base):]

    def hidden(self, stat, values, weights):
        key = (stat, id(values), id(weights))
        if key not in self._hidden:
            self._hidden[key] = self.add(lambda base, v, w: _zonix.Operation(stat, base, v, w, {}), values, weights)[0]
        return self._hidden[key]

    def request(self, request, rasters, weights, wide):
        first, *rest = request.engine_stats
        prepared = _prepare(request, first, rasters, weights)
        others = [_prepare(request, stat, rasters, weights) for stat in rest]
        with_weights = request.function is not None and plan.takes_weights(request.function)
        done = set()
        for i, engine_op in enumerate(prepared):
            values = engine_op.values
            # A stat that does not read the weights is computed without them, on its values
            # raster's own grid: giving weights changes none of its results.
            weights_source = engine_op.weights if with_weights or plan.uses_weights(first) else None
            # Without the weights, the operations that one values raster had with each of several
            # weights rasters are one and the same.
            if (id(values), id(weights_source), engine_op.name) in done:
                continue
            done.add((id(values), id(weights_source), engine_op.name))
            if request.function is not None:
                column = plan.column_name(request, engine_op.name, "")
                function = plan.user_stat(request.function, column)
                internal, _ = self.add(
                    lambda base, v, w: _zonix.PythonOperation(function, base, v, w, w is not None),
                    values, weights_source)
                self.columns.append(("function", column, request.text, (internal,), "double", "any"))
                continue
            if request.display == "counts":
                self.counts(request, engine_op, wide)
                continue
            internal, suffix = self.add(
                lambda base, v, w: _zonix.Operation(first, base, v, w, dict(request.args)), values, weights_source)
            column = plan.column_name(request, engine_op.name, suffix)
            single = plan.precision(first, values, weights_source)
            integers = "int" if plan.cell_dtype(values).kind in "iu" else None
            if request.engine_stats == ("max", "min"):
                low, _ = self.add(lambda base, v, w: _zonix.Operation("min", base, v, w, {}),
                                  others[0][i].values, None)
                count = self.hidden("count", values, None)
                # The range of int64 values may exceed the largest int64, never the largest uint64.
                if integers and plan.cell_dtype(values).itemsize == 8:
                    integers = "uint"
                self.columns.append(("range", column, request.text, (internal, low, count), single, integers))
            elif first in plan.FRAC_STATS:
                classes = self.hidden("unique", values, weights_source)
                self.columns.append(("wide" if wide else "classes", column, request.text, (internal, classes),
                                     plan.precision("unique", values, weights_source), None))
            elif first in plan.VALUE_STATS:
                count = self.hidden("count", values, weights_source)
                self.columns.append(("value", column, request.text, (internal, count), single, integers))
            else:
                self.columns.append(("plain", column, request.text, (internal,), single, None))

    def counts(self, request, engine_op, wide):
        """The covered cells of every class of one values raster (the sum of their coverage),
        unweighted; a class column of the kind the frac shares get."""
        values = engine_op.values
        column = plan.column_name(request, engine_op.name, "")
        internal = [self.add(lambda base, v, w: _zonix.PythonOperation(plan.user_stat(function, column), base, v,
                                                                       None, False), values, None)[0]
                    for function in (_covered_cells, _classes)]
        self.columns.append(("wide" if wide else "classes", column, request.text, tuple(internal),
                             plan.precision("unique", values, None), None))

    def check_class_names(self):
        if self.class_names and not any(column[0] in ("wide", "classes") for column in self.columns):
            raise ValueError("class_names labels the classes of frac, weighted_frac and counts results, but none "
                             "is asked for")


def _classes(values, coverage):
    """The distinct values of a feature's cells, sorted."""
    return np.unique(values)


def _covered_cells(values, coverage):
    """The coverage summed over the cells of each distinct value, in the order of _classes,
    carried in single precision as the engine's scalar results are."""
    _, where = np.unique(values, return_inverse=True)
    return np.bincount(where.ravel(), weights=coverage, minlength=where.max(initial=-1) + 1).astype(np.float32)


def _class_values(classes, single):
    """Classes as Python numbers; those of a single-precision raster by their shortest decimal,
    as they are written and named (0.1, not 0.10000000149011612)."""
    return [decimal(c) for c in classes.tolist()] if single == "single" else classes.tolist()


def _class_maps(results, classes, class_names, single):
    """{class: result} of every feature, sorted by class: a named class under its name, a class of
    a single-precision raster by its shortest decimal."""
    maps = []
    for result, found in zip(results, classes):
        if found is None or result is None:
            maps.append(None)
            continue
        found, result = np.asarray(found), np.asarray(result)
        if len(found) != len(result):
            raise ProcessingError(f"{len(found)} classes and {len(result)} results per class")
        order = np.argsort(found, kind="stable")
        keys = [class_names.get(c, c) for c in _class_values(found[order], single)]
        maps.append(dict(zip(keys, result[order].tolist())))
    return maps


def _range(high, low, single):
    if isinstance(high, int):
        return high - low
    return float(np.float32(high) - np.float32(low)) if single == "single" else high - low


def _wide_columns(name, fracs, classes, class_names, single):
    """One column per class of a class result (frac shares, counts): the class's result, 0 where a
    feature with cells has none of it, missing for a feature without cells."""
    classes = [_class_values(c, single) for c in classes]
    values = sorted({c for row in classes for c in row} | set(class_names))
    shares = [dict(zip(c, f.tolist())) if len(f) else None for c, f in zip(classes, fracs)]
    return [(f"{name}_{plan.class_label(value, class_names, single == 'single')}",
             [None if row is None else row.get(value, 0.0) for row in shares]) for value in values]


def _results(planned, fields, prefix):
    """(names, columns, precision, nullable, origins) of the result columns from the engine's fields.

    `nullable` maps the columns that may lack a value and hold integers to "int" (an integer
    raster's values: nullable integers even when all are missing), "uint" (the range of an int64
    raster, which only unsigned 64 bits hold) or "any" (a function's results: nullable integers when
    they are integers)."""
    names, columns, precision, nullable, origins = [], {}, {}, {}, []

    def put(name, values, origin, single, integers=None):
        name = prefix + name
        names.append(name)
        origins.append(origin)
        columns[name] = values
        precision[name] = single
        if integers is not None:
            nullable[name] = integers

    for kind, name, origin, internal, single, integers in planned.columns:
        if kind == "range":
            high, low, count = (fields[n] for n in internal)
            put(name, [None if c == 0 else _range(h, lo, single) for h, lo, c in zip(high, low, count)],
                origin, single, integers)
        elif kind == "value":
            values, count = fields[internal[0]], fields[internal[1]]
            put(name, [None if c == 0 else v for v, c in zip(values, count)], origin, single, integers)
        elif kind == "classes":
            put(name, _class_maps(fields[internal[0]], fields[internal[1]], planned.class_names, single), origin,
                "single")
        elif kind == "wide":
            for label, values in _wide_columns(name, fields[internal[0]], fields[internal[1]], planned.class_names,
                                               single):
                put(label, values, origin, "single")
        else:
            put(name, fields[internal[0]], origin, single, integers)
    return names, columns, precision, nullable, origins


def _run(payloads, operations, strategy, max_cells, progress, describe, min_coverage=0.0):
    """The engine's fields {internal name: list in input order} of one pass."""
    count = len(payloads)
    names = [op.name for op, _, _ in operations]
    writer = TableWriter(names, count, progress.written if progress is not None else None)
    source = FeatureSource(payloads)
    processor = STRATEGIES[strategy](source, writer)
    try:
        for op, _, _ in operations:
            processor.add_operation(op)
        processor.add_col(ROW_FIELD)  # so that the writer knows which input feature each result belongs to
        if progress is not None and strategy == "raster":
            processor.on_block_rows(progress.block_rows)
        if max_cells is not None:
            processor.set_max_cells_in_memory(max_cells)
        if min_coverage:
            processor.set_min_coverage(min_coverage)
        processor.process()
    except (RuntimeError, ValueError, IndexError, TypeError) as err:
        position = source.position if strategy == "feature" else None
        error = ProcessingError(f"{'processing' if position is None else describe(position)}: {err}")
        error.feature = position
        raise error from err
    if writer.written != count:
        raise ProcessingError(f"{writer.written} of {count} features were written")
    return writer.columns


def _run_passes(payloads, planned, strategy, max_cells, tracker, describe, min_coverage=0.0):
    """The engine's fields of every pass; `tracker`: the Progress to show, or None."""
    passes = group(planned.operations)
    if tracker is not None:
        # The raster strategy's block rows join the total as each pass starts its walk.
        tracker.open(len(passes) * len(payloads), "feature" if strategy == "feature" else "step",
                     "zonix" if len(passes) == 1 else f"zonix, {len(passes)} grids")
    fields = {}
    try:
        for grid, indices in passes:
            if tracker is not None:
                tracker.start_pass()
            operations = [planned.operations[i] for i in indices]
            fields.update(_run(payloads.on(grid), operations, strategy, max_cells, tracker, describe, min_coverage))
    finally:
        if tracker is not None:
            tracker.close()
    return fields


def zonal_stats(vectors, rasters, stats, *, weights=None, nodata=None, include_cols=(), include_geom=False,
                output="pandas", wide=False, class_names=None, prefix="", layer=None, vectors_crs=None,
                fix_invalid=False, strategy="auto", max_cells_in_memory=None, block_cache_mb=DEFAULT_CACHE_MB,
                progress=False, workers=None, min_coverage=0.0):
    """Statistics of raster cells under every vector feature, with exact cell coverage.

    vectors: a vector file path, a GeoDataFrame, shapely geometries, or GeoJSON-like features (a
        FeatureCollection or a list of features); a dask-geopandas GeoDataFrame gives a lazy
        result (see below).
    rasters, weights: a raster file path (a multi-band file gives one raster per band), a rasterio
        dataset, (path or dataset, band) or rasterio.band(dataset, band) for chosen bands,
        (array, transform) or (array, extent) with a 2-D array or a 3-D array of bands, an
        ArrayRaster, an xarray DataArray (a 3-D one gives bands) or Dataset (a raster per
        variable), a list of these, or a dict name -> any of these to name them.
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
    output: "pandas", "geopandas", "geojson", or a file path ending in .csv, .parquet (GeoParquet),
        .gpkg or .geojson (the file is written and its path returned).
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

    The output has one row per input feature, in input order. A statistic without a value (the
    minimum of a feature without cells) is missing: NaN, or <NA> in an integer column. Vectors in
    another coordinate reference system than the rasters are reprojected to the rasters' (with a
    ReprojectionWarning); a feature that cannot be (ReprojectionFailureWarning) has every result
    missing. Vectors without one are taken to be in the rasters' (MissingCRSWarning). Longitudes
    counted from another meridian than the rasters' are moved onto them (LongitudeWarning). A
    point takes the cell holding it, covered wholly. A dask-geopandas GeoDataFrame gives a dask
    DataFrame (a dask-geopandas one for output="geopandas") with the caller's partitions and
    index, computed by whatever scheduler is active.
    """
    if distributed.is_lazy_frame(vectors):
        return distributed.lazy_zonal_stats(vectors, rasters, stats, weights=weights, nodata=nodata,
                                            include_cols=include_cols, include_geom=include_geom, output=output,
                                            strategy=strategy, max_cells_in_memory=max_cells_in_memory,
                                            progress=progress, workers=workers, wide=wide, class_names=class_names,
                                            prefix=prefix, vectors_crs=vectors_crs, fix_invalid=fix_invalid,
                                            block_cache_mb=block_cache_mb, min_coverage=min_coverage)
    check_output(output)
    with_geometry = include_geom or output in GEOMETRY_OUTPUTS or (
        output not in OUTPUT_KINDS and str(output).lower().endswith(GEOMETRY_SUFFIXES))
    result = compute(vectors, rasters, stats, weights=weights, nodata=nodata, include_cols=include_cols,
                     with_geometry=with_geometry, wide=wide, class_names=class_names, prefix=prefix, layer=layer,
                     vectors_crs=vectors_crs, fix_invalid=fix_invalid, strategy=strategy,
                     max_cells_in_memory=max_cells_in_memory, block_cache_mb=block_cache_mb, progress=progress,
                     workers=workers, min_coverage=min_coverage)
    return build_output(result, output, include_geom)


def _check_options(strategy, max_cells_in_memory, prefix):
    if strategy != "auto" and strategy not in STRATEGIES:
        raise ValueError(f"strategy must be 'auto', 'feature' or 'raster', got {strategy!r}")
    if max_cells_in_memory is not None and (isinstance(max_cells_in_memory, bool)
                                            or not isinstance(max_cells_in_memory, numbers.Integral)
                                            or max_cells_in_memory < 1):
        raise ValueError(f"max_cells_in_memory must be a positive integer, got {max_cells_in_memory!r}")
    if not isinstance(prefix, str):
        raise TypeError(f"prefix must be a str, got {type(prefix).__name__}")


def _check_min_coverage(min_coverage):
    if isinstance(min_coverage, bool) or not isinstance(min_coverage, numbers.Real) \
            or not 0 <= min_coverage <= 1:
        raise ValueError(f"min_coverage must be a fraction of a cell from 0 to 1, got {min_coverage!r}")
    return float(min_coverage)


def _raster_extent(sources):
    """(xmin, ymin, xmax, ymax) around every raster that can say its extent, or None."""
    grids = [grid for grid in map(source_grid, sources) if grid is not None]
    if not grids:
        return None
    return (min(g[0] for g in grids), min(g[1] for g in grids), max(g[2] for g in grids), max(g[3] for g in grids))


def _place(table, vectors_crs, raster_crs, fix_invalid, extent):
    """(geometries, unplaced): the geometries to process, in the rasters' CRS and longitudes,
    checked and repaired when asked; `unplaced` marks those that could not be reprojected."""
    if vectors_crs is not None:
        table.crs = vectors_crs
    check_validity(table, fix_invalid)
    check_geometries(table)
    geometries, unplaced, notes = place(table, raster_crs, extent)
    for category, message in notes:
        warnings.warn(message, category, stacklevel=4)
    return geometries, unplaced


def _blank(columns, rows):
    """No value in any result column for `rows` (features that have no place on the rasters)."""
    if len(rows):
        for values in columns.values():
            for row in rows:
                values[row] = None


def compute(vectors, rasters, stats, *, weights=None, nodata=None, include_cols=(), with_geometry=False,
            wide=False, class_names=None, prefix="", layer=None, vectors_crs=None, fix_invalid=False,
            strategy="auto", max_cells_in_memory=None, block_cache_mb=DEFAULT_CACHE_MB, progress=False,
            workers=None, min_coverage=0.0):
    """The Result of a zonal_stats call, before it is turned into an output."""
    requests = plan.requests(stats)
    min_coverage = _check_min_coverage(min_coverage)
    include_cols = _column_names(include_cols)
    _check_options(strategy, max_cells_in_memory, prefix)
    problem = cache_mb_problem(block_cache_mb)
    if problem is not None:
        raise ValueError(f"block_cache_mb {problem}")
    distributed.check_workers(workers)
    class_names = plan.check_class_names(class_names, wide)

    with ExitStack() as stack:
        values = raster_sources(rasters, "rasters", stack)
        if not values:
            raise ValueError("rasters: no raster given")
        weight_sources = raster_sources(weights, "weights", stack)
        _check_source_names(values, weight_sources)
        override_nodata(nodata, values, weight_sources)
        use_block_cache(values + weight_sources, block_cache_mb, stack)
        raster_crs = _raster_crs(values + weight_sources)

        table = read_vectors(vectors, layer, include_cols)
        missing = [name for name in include_cols if name not in table.column_names]
        if missing:
            raise ValueError(f"include_cols: no column {missing[0]!r} in the vectors "
                             f"(columns: {', '.join(map(repr, table.column_names)) or 'none'})")

        planned = _Plan(class_names)
        for request in requests:
            planned.request(request, values, weight_sources, wide)
        planned.check_class_names()
        _check_field_names([prefix + c[1] for c in planned.columns if c[0] != "wide"],
                           [c[2] for c in planned.columns if c[0] != "wide"], include_cols, with_geometry)
        _check_grids(planned.operations)

        geometries, unplaced = _place(table, vectors_crs, raster_crs, fix_invalid,
                                      _raster_extent(values + weight_sources))
        _check_overlap(table, geometries, values + weight_sources)
        if strategy == "auto":
            strategy = choose_strategy(geometries, values + weight_sources, max_cells_in_memory)

        describe = lambda position: _feature_label(table, include_cols, position)  # noqa: E731
        if workers is not None and not distributed.worth_workers(geometries, values + weight_sources, workers):
            workers = None
        if workers is None:
            tracker = Progress() if progress else None
            payloads = Payloads(table, geometries, _placeholder(values + weight_sources), describe)
            fields = _run_passes(payloads, planned, strategy, max_cells_in_memory, tracker, describe, min_coverage)
        else:
            # Every task plans the same operations under the same field names from the same stats.
            fields = distributed.run(geometries, values, weight_sources, stats,
                                     [op.name for op, _, _ in planned.operations], strategy=strategy,
                                     max_cells=max_cells_in_memory, progress=progress, workers=workers,
                                     describe=describe, options=dict(wide=wide, block_cache_mb=block_cache_mb,
                                                                     min_coverage=min_coverage))

    names, columns, precision, nullable, origins = _results(planned, fields, prefix)
    _blank(columns, np.flatnonzero(unplaced))
    _check_field_names(names, origins, include_cols, with_geometry)
    result = Result(table, table.geometries, names, columns, include_cols, precision=precision, nullable=nullable)
    result.fields = fields  # the engine's own fields, by internal name
    return result
