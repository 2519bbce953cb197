"""One zonal_stats call run by the engine in this process: its inputs opened and checked, the
plan of engine operations and of the result columns made of their fields, one engine pass per
grid, and the Result.

`prepare` opens and checks everything and plans the operations; the Call it gives computes the
fields here (`Call.fields`), or hands what workers need to the caller, and turns fields into the
Result (`Call.result`). `compute` does all three in this process."""

from __future__ import annotations

import difflib
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from contextlib import ExitStack
from dataclasses import dataclass
from functools import cached_property
from typing import Any, NamedTuple

import numpy as np

import _zonix

from . import _partition, plan
from ._optional import require
from .blocks import PREFETCH_THREADS, Prefetcher, block_order, use_block_cache
from .cores import threads_for
from .cubes import Sweep, sweeps_stat
from .errors import NoOverlapWarning, ProcessingError, StatError, from_engine, warn
from .options import STRATEGIES, Options
from .passes import Progress, group, source_grid
from .sources import CubeSource, as_crs, http_retries, override_nodata, raster_sources, reads_files
from .strategy import choose as choose_strategy
from .strategy import feature_bounds
from .vectors import (ROW_FIELD, FeatureSource, Invalid, Payloads, check_geometries, check_validity, invalid_geometries,
                      not_none, place, read_vectors, warn_invalid)
from .writers import ColumnArray, Result, TableWriter, decimal


class PlannedOperation(NamedTuple):
    """An engine operation of the call and the raster sources it reads (weights None: none)."""

    operation: Any
    values: Any
    weights: Any


@dataclass(frozen=True, kw_only=True)
class Column:
    """A planned result column holding one engine field as it is. `name`: before the prefix;
    `origin`: the stat as the caller wrote it; `precision`: "single" or "double", of the results;
    `integers`: how a column of integers that may lack values is typed (writers.result_column's
    `nullable`), or None."""

    name: str
    origin: str
    precision: str
    integers: str | None = None
    field: str

    @property
    def named(self) -> bool:
        """Whether the column's name is known before the engine runs."""
        return True

    def output_names(self) -> list[str]:
        """The names of its output columns, when they are known before the engine runs."""
        return [self.name]

    def results(self, fields: dict[str, ColumnArray], class_names: dict) -> list[tuple[str, ColumnArray]]:
        """(name, values) of every output column it makes from the engine's `fields`."""
        return [(self.name, fields[self.field])]


@dataclass(frozen=True, kw_only=True)
class ValueColumn(Column):
    """A value of the raster, missing where the feature has no cell (`count` 0): the engine
    writes its own missing value there."""

    count: str

    def results(self, fields: dict[str, ColumnArray], class_names: dict) -> list[tuple[str, ColumnArray]]:
        return [(self.name, fields[self.field].without(fields[self.count].data == 0))]


@dataclass(frozen=True, kw_only=True)
class RangeColumn(Column):
    """max - min of a feature's cells (`field` - `low`), missing without cells."""

    low: str
    count: str

    def results(self, fields: dict[str, ColumnArray], class_names: dict) -> list[tuple[str, ColumnArray]]:
        high, low = fields[self.field].data, fields[self.low].data
        return [(self.name, _range(high, low, self.precision, self.integers).without(fields[self.count].data == 0))]


@dataclass(frozen=True, kw_only=True)
class ClassColumn(Column):
    """A result per class (`field`) with the classes it belongs to (`classes`), of a raster whose
    classes have `class_precision`: a map class -> result per feature, or with `wide` one column
    per class. The results have single precision."""

    precision: str = "single"
    classes: str
    class_precision: str
    wide: bool

    @property
    def named(self) -> bool:
        return not self.wide

    def results(self, fields: dict[str, ColumnArray], class_names: dict) -> list[tuple[str, ColumnArray]]:
        found, classes = fields[self.field].data, fields[self.classes].data
        if self.wide:
            return _wide_columns(self.name, found, classes, class_names, self.class_precision)
        return [(self.name, ColumnArray.of(_class_maps(found, classes, class_names, self.class_precision)))]


@dataclass(frozen=True, kw_only=True)
class SweptColumn(Column):
    """One step of a stat computed for every step at once: `field` holds, per feature, the results
    of all steps."""

    step: int
    steps: int

    def results(self, fields: dict[str, ColumnArray], class_names: dict) -> list[tuple[str, ColumnArray]]:
        return [(self.name, ColumnArray(_step_matrix(fields[self.field], self.steps)[:, self.step]))]


@dataclass(frozen=True, kw_only=True)
class StepColumns(Column):
    """One stat of a raster with a further dimension: `steps` holds the column of each step,
    computed as the stat of that step alone and named as the stat's result (`name`); its output
    columns get the step's label after that name (tas_mean_2000-01-01), and keep `name` (or the
    name of each of their classes) as their family, which the long and xarray outputs use."""

    field: str = ""
    dim: str
    labels: tuple[str, ...]
    coords: Any
    steps: tuple[Column, ...]

    @property
    def named(self) -> bool:
        return all(step.named for step in self.steps)

    def output_names(self) -> list[str]:
        return [self.stepped(step.name, label) for step, label in zip(self.steps, self.labels)]

    def stepped(self, name: str, label: str) -> str:
        """The output name of the result `name` of a step labelled `label`."""
        if name.startswith(self.name):
            return f"{self.name}_{label}{name[len(self.name):]}"
        return f"{name}_{label}"

    def step_results(self, fields: dict[str, ColumnArray], class_names: dict):
        """(output name, family, step, values, step column) of every output column."""
        swept = [step for step in self.steps if isinstance(step, SweptColumn)]
        if swept and len(swept) == len(self.steps):
            matrix = _step_matrix(fields[swept[0].field], len(swept))  # read once for every step
            for i, (column, label) in enumerate(zip(swept, self.labels)):
                yield self.stepped(column.name, label), column.name, i, ColumnArray(matrix[:, column.step]), column
            return
        for i, (step, label) in enumerate(zip(self.steps, self.labels)):
            for name, values in step.results(fields, class_names):
                yield self.stepped(name, label), name, i, values, step

    def results(self, fields: dict[str, ColumnArray], class_names: dict) -> list[tuple[str, ColumnArray]]:
        return [(name, values) for name, _, _, values, _ in self.step_results(fields, class_names)]


def _step_matrix(column, steps):
    """The results of all `steps` steps of a swept field (a float32 array per feature) as one
    (feature, step) float64 array; a feature without results has NaN at every step."""
    matrix = np.full((len(column), steps), np.nan)
    for i, row in enumerate(column.data):
        if row is not None and (column.missing is None or not column.missing[i]):
            matrix[i] = row
    return matrix


def _step_of(source, step):
    """The raster of one step of `source` when it has steps, else `source` itself."""
    return source.step(step) if isinstance(source, CubeSource) else source


def _check_same_steps(values, weights):
    if values.dim != weights.dim or values.labels != weights.labels:
        raise ValueError(f"rasters {values.name()!r} and {weights.name()!r} both have a further dimension, but not "
                         f"the same steps ({values.dim} {values.labels[:3]}... and {weights.dim} "
                         f"{weights.labels[:3]}...); a weighted stat pairs their steps one by one")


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
        message = _explain(request, err, rasters, weights)
        raise (from_engine(err, message) or StatError(message)) from err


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
    for planned in operations:
        values, weights = planned.values, planned.weights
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


def _raster_crs(sources):
    """The one CRS of all rasters that know theirs, or None when none does."""
    known = [(source, crs) for source in sources if (crs := _crs_of(source)) is not None]
    if not known:
        return None
    first, crs = known[0][0], as_crs(known[0][1])
    for source, other in known[1:]:
        other = as_crs(other)
        if not crs.equals(other, ignore_axis_order=True):
            raise ValueError(f"rasters {first.name()!r} and {source.name()!r} have different coordinate reference "
                             f"systems ({crs.name} and {other.name}); bring them onto one first")
    return crs


def _check_overlap(table, geometries, bounds, sources):
    """Warn when no feature lies on the rasters; `bounds`: the feature_bounds of `geometries`."""
    # Features that all miss the rasters most often mean a CRS that is wrong or unknown.
    if not table.shapely or not len(table) or bounds is None:
        return
    if not not_none(geometries).any():
        return
    # Empty geometries have NaN bounds and span nothing, as with shapely's total_bounds.
    spanned = bounds[~np.isnan(bounds).any(axis=1)]
    if len(spanned):
        fxmin, fymin = spanned[:, 0].min(), spanned[:, 1].min()
        fxmax, fymax = spanned[:, 2].max(), spanned[:, 3].max()
    else:
        fxmin = fymin = fxmax = fymax = np.nan
    extents = [source.extent() for source in sources]
    rxmin, rymin = min(e[0] for e in extents), min(e[1] for e in extents)
    rxmax, rymax = max(e[2] for e in extents), max(e[3] for e in extents)
    if fxmin < rxmax and rxmin < fxmax and fymin < rymax and rymin < fymax:
        return
    warn(f"no feature lies on the rasters: the features span ({fxmin:g}, {fymin:g}, {fxmax:g}, {fymax:g}), "
         f"the rasters ({rxmin:g}, {rymin:g}, {rxmax:g}, {rymax:g}); are both in the same coordinate "
         f"reference system?", NoOverlapWarning)


def _feature_label(table, include_cols, position):
    label = f"feature {position}"
    if include_cols:
        try:
            label += f" ({include_cols[0]}={list(table.column(include_cols[0]))[position]!r})"
        except (IndexError, KeyError):
            pass
    return label


class Plan:
    """The engine operations of one call and how their results become the result columns.

    Every operation gets an internal field name; the package names the columns. Hidden
    operations share the accumulator of the operation they serve (same rasters): a count tells
    whether a feature has cells, the distinct values give the classes of the wide form."""

    def __init__(self, class_names):
        self.operations: list[PlannedOperation] = []
        self.columns: list[Column] = []
        self.class_names = class_names
        self.sweeps: list[Sweep] = []
        self._hidden = {}
        self._sweeps = {}

    def add(self, make, values, weights):
        """Add the operation `make(base name)`; returns its field name and what the engine added to it."""
        base = f"{plan.INTERNAL}{len(self.operations)}"
        op = make(base, values, weights)
        self.operations.append(PlannedOperation(op, values, weights))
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
            low = others[0][i].values if others else None
            if isinstance(values, CubeSource) or isinstance(weights_source, CubeSource):
                self.cube(request, engine_op.name, values, weights_source, low, wide)
            else:
                self.stat(request, engine_op.name, values, weights_source, low, wide)

    def stat(self, request, engine_name, values, weights_source, low, wide):
        """The column of one engine operation of `request`, named `engine_name` by the engine, over
        `values` (and `weights_source`, or None); `low`: the values of the minimum of a range."""
        first = request.engine_stats[0]
        if request.function is not None:
            self.function(request, engine_name, values, weights_source)
            return
        if request.display == "counts":
            self.counts(request, engine_name, values, wide)
            return
        internal, suffix = self.add(
            lambda base, v, w: _zonix.Operation(first, base, v, w, dict(request.args)), values, weights_source)
        column = plan.column_name(request, engine_name, suffix)
        single = plan.precision(first, values, weights_source)
        integers = plan.integer_kind(plan.cell_dtype(values))
        if request.engine_stats == ("max", "min"):
            low, _ = self.add(lambda base, v, w: _zonix.Operation("min", base, v, w, {}), low, None)
            count = self.hidden("count", values, None)
            # The range of int64 values may exceed the largest int64, never the largest uint64.
            if integers and plan.cell_dtype(values).itemsize == 8:
                integers = "uint"
            self.columns.append(RangeColumn(name=column, origin=request.text, precision=single,
                                            integers=integers, field=internal, low=low, count=count))
        elif first in plan.FRAC_STATS:
            classes = self.hidden("unique", values, weights_source)
            self.columns.append(ClassColumn(name=column, origin=request.text, field=internal, classes=classes,
                                            class_precision=plan.precision("unique", values, weights_source),
                                            wide=wide))
        elif first in plan.VALUE_STATS:
            count = self.hidden("count", values, weights_source)
            self.columns.append(ValueColumn(name=column, origin=request.text, precision=single,
                                            integers=integers, field=internal, count=count))
        else:
            self.columns.append(Column(name=column, origin=request.text, precision=single, field=internal))

    def cube(self, request, engine_name, values, weights_source, low, wide):
        """The columns of one engine operation over a raster with a further dimension (the values,
        the weights or both, whose steps are then paired): the swept stats for all steps at once,
        every other stat step by step, as over the raster of that step alone."""
        first = request.engine_stats[0]
        cube = values if isinstance(values, CubeSource) else weights_source
        if isinstance(values, CubeSource) and isinstance(weights_source, CubeSource):
            _check_same_steps(values, weights_source)
        if request.function is None and request.display == first and sweeps_stat(first, values, weights_source):
            field = self.sweep(values, weights_source).field(first)
            name = plan.column_name(request, engine_name, "")
            steps: list[Column] = [SweptColumn(name=name, origin=request.text, precision="single", field=field,
                                               step=i, steps=cube.steps) for i in range(cube.steps)]
        else:
            start = len(self.columns)
            for i in range(cube.steps):
                self.stat(request, engine_name, _step_of(values, i), _step_of(weights_source, i), _step_of(low, i),
                          wide)
            steps = self.columns[start:]
            del self.columns[start:]
        self.columns.append(StepColumns(name=steps[0].name, origin=request.text, precision=steps[0].precision,
                                        dim=cube.dim, labels=tuple(cube.labels), coords=cube.coords,
                                        steps=tuple(steps)))

    def sweep(self, cube, weights):
        """The Sweep of `cube` with `weights` (or None), its probe's operations planned once."""
        key = (id(cube), id(weights))
        if key not in self._sweeps:
            sweep = Sweep(len(self.sweeps), cube, weights)
            for part in sweep.lists:
                sweep.parts[part] = self.add(lambda base, v, w, stat=part: _zonix.Operation(stat, base, v, w, {}),
                                             sweep.probe, weights)[0]
            self._sweeps[key] = sweep
            self.sweeps.append(sweep)
        return self._sweeps[key]

    def dims(self):
        """{dimension: its coordinate values} of the results that have one; two rasters whose
        dimensions share a name must share its steps too."""
        dims: dict[str, Any] = {}
        for column in self.columns:
            if not isinstance(column, StepColumns):
                continue
            known = dims.setdefault(column.dim, column.coords)
            if len(known) != len(column.coords) or not np.array_equal(known, column.coords):
                raise ValueError(f"two rasters have a dimension {column.dim!r} with different steps; a table of one "
                                 f"row per step, or an xarray Dataset, needs one set of steps for each dimension")
        return dims

    def python_operation(self, function, values, weights):
        """Add an operation calling `function` (with the weights when `weights` is given); returns
        its field name."""
        return self.add(lambda base, v, w: _zonix.PythonOperation(function, base, v, w, w is not None),
                        values, weights)[0]

    def function(self, request, engine_name, values, weights):
        """A Python function's results: double precision, integers when it gives integers."""
        column = plan.column_name(request, engine_name, "")
        internal = self.python_operation(plan.user_stat(request.function, column), values, weights)
        self.columns.append(Column(name=column, origin=request.text, precision="double", integers="any",
                                   field=internal))

    def counts(self, request, engine_name, values, wide):
        """The covered cells of every class of one values raster (the sum of their coverage),
        unweighted; a class column of the kind the frac shares get."""
        column = plan.column_name(request, engine_name, "")
        cells, classes = (self.python_operation(plan.user_stat(function, column), values, None)
                          for function in (_covered_cells, _classes))
        self.columns.append(ClassColumn(name=column, origin=request.text, field=cells, classes=classes,
                                        class_precision=plan.precision("unique", values, None), wide=wide))

    def check_class_names(self):
        if self.class_names and not any(isinstance(column, ClassColumn) for column in self.columns):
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
    maps: list[dict | None] = []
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


def _range(high, low, single, integers):
    """max - min of every feature (arrays `high`, `low`): for integers exactly, as uint64 when
    `integers` is "uint" (int64 values, whose range may exceed the largest int64), else int64; for
    floats in the results' precision."""
    if high.dtype.kind == "O" or low.dtype.kind == "O":
        return ColumnArray.of([None if h is None or lo is None else _range_of(h, lo, single)
                               for h, lo in zip(high.tolist(), low.tolist())])
    if high.dtype.kind in "iu" and low.dtype.kind in "iu":
        # Modulo 2**64 the difference of two int64 values is exact, as it lies from 0 to 2**64 - 1.
        span = high.astype(np.int64).view(np.uint64) - low.astype(np.int64).view(np.uint64)
        return ColumnArray(span if integers == "uint" else span.view(np.int64))
    if single == "single":
        return ColumnArray((high.astype(np.float32) - low.astype(np.float32)).astype(np.float64))
    return ColumnArray(high.astype(np.float64) - low.astype(np.float64))


def _range_of(high, low, single):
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
             ColumnArray.of([None if row is None else row.get(value, 0.0) for row in shares])) for value in values]


def _results(planned, fields, prefix):
    """(names, columns, precision, nullable, origins, steps) of the result columns from the engine's
    fields.

    `nullable` maps the columns that may lack a value and hold integers to "int" (an integer
    raster's values: nullable integers even when all are missing), "uint" (a uint64 raster's values,
    and the range of a 64-bit integer raster, which only unsigned 64 bits hold) or "any" (a
    function's results: nullable integers when they are integers). `steps` maps the columns of one
    step of a raster with a further dimension to (family, dimension, step): the name they share with
    the other steps' columns."""
    names, columns, precision, nullable, origins, steps = [], {}, {}, {}, [], {}

    def add(name, values, column):
        names.append(name)
        origins.append(column.origin)
        columns[name] = values
        precision[name] = column.precision
        if column.integers is not None:
            nullable[name] = column.integers

    for column in planned.columns:
        if isinstance(column, StepColumns):
            for name, family, step, values, inner in column.step_results(fields, planned.class_names):
                add(prefix + name, values, inner)
                steps[prefix + name] = (prefix + family, column.dim, step)
            continue
        for name, values in column.results(fields, planned.class_names):
            add(prefix + name, values, column)
    return names, columns, precision, nullable, origins, steps


def _prefetch(operations, bounds, strategy, threads):
    """A Prefetcher of the cached file blocks under the features, in the order the engine needs
    them, or None: on one thread, reads stay as they were."""
    if threads <= 1 or bounds is None:
        return None
    readers: list[Any] = []
    for planned in operations:
        for source in (planned.values, planned.weights):
            reader = getattr(source, "blocks", None)
            if reader is not None and all(reader is not r for r in readers):
                readers.append(reader)
    order = block_order(readers, bounds, strategy == "raster") if readers else []
    return Prefetcher(order, min(threads, PREFETCH_THREADS)) if order else None


# The work that keeps one more engine thread busy for longer than it takes to start it (a thread,
# its GEOS context and its share of the batches: a few milliseconds across a pool), counted in
# cells under the features' bounding boxes, and what one feature on the grid costs besides its
# cells, in the same units (parsing, its accumulators, its result). From sweeps of feature counts
# of bench/files_bench.py's jobs on arrays.
CELLS_PER_THREAD = 50_000
CELLS_PER_FEATURE = 250


def _threads_for_work(threads, bounds, grid):
    """At most `threads`, and no more than the features on `grid` keep busy: a call of a few small
    features computes on one thread, where a pool would only add its start. `bounds` or `grid`
    None: `threads`."""
    if threads <= 1 or bounds is None or grid is None:
        return threads
    (xmin, ymin, xmax, ymax), (dx, dy) = grid
    b = bounds[~np.isnan(bounds).any(axis=1)]
    width = np.minimum(b[:, 2], xmax) - np.maximum(b[:, 0], xmin)
    height = np.minimum(b[:, 3], ymax) - np.maximum(b[:, 1], ymin)
    on = (width >= 0) & (height >= 0)
    cells = float(np.sum((width[on] / dx + 1.0) * (height[on] / dy + 1.0)))
    work = cells + CELLS_PER_FEATURE * int(np.count_nonzero(on))
    return max(1, min(threads, int(work // CELLS_PER_THREAD) + 1))


def run_pass(payloads, operations, strategy, max_cells, progress, describe, min_coverage=0.0, threads=1,
             bounds=None):
    """The engine's fields {internal name: ColumnArray in input order} of one pass of `operations`
    (PlannedOperations) over the features of `payloads`, with the processor of `strategy` on
    `threads` engine threads; `progress`: the Progress to tell, or None; `describe(position)`
    names a feature in messages; `bounds`: the features' bounds, by which the blocks of files
    are read ahead on several threads.

    A failure of the engine, or of a Python function or raster source it calls, raises a
    ProcessingError naming the feature when the processor knows it, caused by the failure (an
    engine's typed error as the package's kind of it). A TypeError is left as it is: the engine
    raises it for a source that returns no cells (naming the raster), and elsewhere it is a fault
    in Python code, not in a feature."""
    count = len(payloads)
    names = [planned.operation.name for planned in operations]
    writer = TableWriter(names, count, progress.written if progress is not None else None)
    source = FeatureSource(payloads)
    processor = STRATEGIES[strategy](source, writer)
    try:
        for planned in operations:
            processor.add_operation(planned.operation)
        processor.add_col(ROW_FIELD)  # so that the writer knows which input feature each result belongs to
        if progress is not None and strategy == "raster":
            processor.on_block_rows(progress.block_rows)
        if max_cells is not None:
            processor.set_max_cells_in_memory(max_cells)
        if min_coverage:
            processor.set_min_coverage(min_coverage)
        processor.set_threads(threads)
        prefetcher = _prefetch(operations, bounds, strategy, threads)
        try:
            processor.process()
        finally:
            if prefetcher is not None:
                prefetcher.stop()
        writer.finish()
    except (RuntimeError, ValueError, IndexError) as err:
        # The engine says which feature stopped it; on threads the source has been read further.
        failed = processor.failed_position if strategy == "feature" else None
        position = None if failed is None else failed - 1
        cause = from_engine(err) or err
        error = ProcessingError(f"{'processing' if position is None else describe(position)}: {cause}")
        error.feature = position
        raise error from cause
    if writer.written != count:
        raise ProcessingError(f"{writer.written} of {count} features were written")
    return {name: ColumnArray(*values) if isinstance(values, tuple) else ColumnArray.of(values)
            for name, values in writer.arrays.items()}


def _raster_extent(sources):
    """(xmin, ymin, xmax, ymax) around every raster that can say its extent, or None."""
    grids = [grid for grid in map(source_grid, sources) if grid is not None]
    if not grids:
        return None
    return (min(g[0] for g in grids), min(g[1] for g in grids), max(g[2] for g in grids), max(g[3] for g in grids))


def _place(table, vectors_crs, raster_crs, fix_invalid, extent):
    """(geometries, unplaced): the geometries to process, in the rasters' CRS and longitudes,
    checked, and repaired when asked (unrepaired ones are judged by Call.invalid, where the call
    runs); `unplaced` marks those that could not be reprojected."""
    if vectors_crs is not None:
        table.crs = vectors_crs
    if fix_invalid:
        check_validity(table, fix_invalid)
    check_geometries(table)
    geometries, unplaced, notes = place(table, raster_crs, extent)
    for category, message in notes:
        warn(message, category)
    return geometries, unplaced


def _blank(columns, rows):
    """No value in any result column for `rows` (features that have no place on the rasters)."""
    if len(rows):
        for name, values in columns.items():
            columns[name] = values.without(rows)


@dataclass
class Call:
    """A call ready to run, made by `prepare`: its rasters open (`values`, `weights`), its
    features read (`table`) and placed on the rasters (`geometries`, with `unplaced` marking those
    that could not be), its operations planned (`plan`) from `stats`, its strategy chosen."""

    options: Options
    stats: Any
    values: list
    weights: list
    table: Any
    plan: Plan
    geometries: Any
    unplaced: np.ndarray
    strategy: str

    @cached_property
    def bounds(self):
        """The feature_bounds of the geometries (None when they are not shapely's), found once."""
        return feature_bounds(self.geometries)

    @property
    def sources(self):
        return self.values + self.weights

    @property
    def field_names(self):
        """The fields that `fields` gives: those the planned operations write, but the lists of the
        sweeps' probes, which the sweeps' own fields replace."""
        probes = {field for sweep in self.plan.sweeps for field in sweep.parts.values()}
        return ([planned.operation.name for planned in self.plan.operations if planned.operation.name not in probes]
                + [field for sweep in self.plan.sweeps for field in sweep.fields])

    def describe(self, position: int) -> str:
        """How messages name the feature at input `position`."""
        return _feature_label(self.table, self.options.include_cols, position)

    def invalid(self, rows=None) -> Invalid:
        """The invalid input geometries among the features at `rows` (default: all of them); none
        when they were repaired already, or cannot be judged (read without shapely)."""
        if self.options.fix_invalid or not self.table.shapely:
            return Invalid(np.zeros(0, dtype=np.int64), {})
        if rows is None:
            return invalid_geometries(self.table.geometries)
        return invalid_geometries(self.table.geometries[rows], rows)

    def warn_invalid(self, invalid: Invalid) -> None:
        """Warn once about the `invalid` geometries, naming their rows."""
        warn_invalid(self.table, invalid)

    def checked_fields(self):
        """`fields()`, with the input geometries judged meanwhile (`invalid`) on a thread of their own,
        which shapely's check runs on without the interpreter lock, and warned about once judged,
        before the fields are returned or their failure raised."""
        with ThreadPoolExecutor(1, thread_name_prefix="zonix-validity") as pool:
            invalid = pool.submit(self.invalid)
            try:
                return self.fields()
            finally:
                self.warn_invalid(invalid.result())

    def fields(self, ordered=False):
        """The engine's fields {internal name: ColumnArray in input order}, computed in this process,
        one pass per grid; unless `ordered`, over the features in the order of a file's tiles."""
        reordered = None if ordered else _partition.in_tile_order(self)
        if reordered is not None:
            return reordered
        options = self.options
        tracker = Progress() if options.progress else None
        payloads = Payloads(self.table, self.geometries, self.describe)
        passes = group(self.plan.operations)
        if tracker is not None:
            # The raster strategy's block rows join the total as each pass starts its walk.
            tracker.open(len(passes) * len(payloads), "feature" if self.strategy == "feature" else "step",
                         "zonix" if len(passes) == 1 else f"zonix, {len(passes)} grids")
        fields = {}
        bounds = self.bounds
        threads = threads_for(options.threads)
        try:
            for grid, indices in passes:
                if tracker is not None:
                    tracker.start_pass()
                operations = [self.plan.operations[i] for i in indices]
                # Every core means as many as the work keeps busy; a number given is used as given.
                engine_threads = threads if options.threads is not None else _threads_for_work(threads, bounds, grid)
                fields.update(run_pass(payloads.on(grid), operations, self.strategy, options.max_cells_in_memory,
                                       tracker, self.describe, options.min_coverage, engine_threads, bounds))
            for sweep in self.plan.sweeps:
                fields.update(sweep.run(fields, threads=threads, fixed=options.threads is not None))
        finally:
            if tracker is not None:
                tracker.close()
        return fields

    def result(self, fields):
        """The Result of the call from the engine's `fields`."""
        options = self.options
        names, columns, precision, nullable, origins, steps = _results(self.plan, fields, options.prefix)
        _blank(columns, np.flatnonzero(self.unplaced))
        _check_field_names(names, origins, options.include_cols, options.with_geometry)
        result = Result(self.table, self.table.geometries, names, columns, options.include_cols, precision=precision,
                        nullable=nullable, steps=steps, dims=self.plan.dims())
        result.fields = fields  # the engine's own fields, by internal name
        return result


def open_rasters(rasters, weights, options: Options, stack: ExitStack) -> tuple[list, list]:
    """The raster sources of the `rasters` and `weights` arguments, the files among them read with
    GDAL's retries of failing HTTP requests as `options` set them, while `stack` is open."""
    if reads_files(rasters, weights):
        rasterio = require("rasterio", "reading the rasters")
        stack.enter_context(rasterio.Env(**http_retries(options.http_retries, options.http_retry_delay)))
    values = raster_sources(rasters, "rasters", stack)
    return values, raster_sources(weights, "weights", stack, values=values)


def _check_steps(planned, options):
    """Refuse a call whose output needs results along one dimension that it cannot line up."""
    if not (options.long or options.output == "xarray"):
        return
    dims = planned.dims()
    if options.long and len(dims) != 1:
        have = f"the dimensions {', '.join(map(repr, dims))}" if dims else "no raster with a further dimension"
        raise ValueError(f"long=True gives one row per feature and step of a raster with a further dimension (time, "
                         f"band), and the stats have {have}")


def prepare(vectors, rasters, stats, weights, options: Options, stack: ExitStack) -> Call:
    """The Call of zonal_stats(vectors, rasters, stats, weights=weights, ...options), checked and
    planned; the files it opens are closed by `stack`."""
    requests = plan.requests(stats)
    values, weight_sources = open_rasters(rasters, weights, options, stack)
    if not values:
        raise ValueError("rasters: no raster given")
    sources = values + weight_sources
    _check_source_names(values, weight_sources)
    override_nodata(options.nodata, values, weight_sources)
    use_block_cache(sources, options.block_cache_mb, stack)
    raster_crs = _raster_crs(sources)

    table = read_vectors(vectors, options.layer, options.include_cols)
    missing = [name for name in options.include_cols if name not in table.column_names]
    if missing:
        raise ValueError(f"include_cols: no column {missing[0]!r} in the vectors "
                         f"(columns: {', '.join(map(repr, table.column_names)) or 'none'})")

    planned = Plan(options.class_names)
    for request in requests:
        planned.request(request, values, weight_sources, options.wide)
    planned.check_class_names()
    named = [(options.prefix + name, column.origin) for column in planned.columns if column.named
             for name in column.output_names()]
    _check_field_names([name for name, _ in named], [origin for _, origin in named], options.include_cols,
                       options.with_geometry)
    _check_steps(planned, options)
    _check_grids(planned.operations)

    geometries, unplaced = _place(table, options.vectors_crs, raster_crs, options.fix_invalid,
                                  _raster_extent(sources))
    call = Call(options, stats, values, weight_sources, table, planned, geometries, unplaced, options.strategy)
    _check_overlap(table, geometries, call.bounds, sources)
    if call.strategy == "auto":
        threads = 1 if options.workers is not None else threads_for(options.threads)
        call.strategy = choose_strategy(geometries, sources, options.max_cells_in_memory, threads, call.bounds)
    return call


def compute(vectors, rasters, stats, weights, options: Options) -> Result:
    """The Result of a zonal_stats call computed in this process, before it becomes an output."""
    with ExitStack() as stack:
        call = prepare(vectors, rasters, stats, weights, options, stack)
        fields = call.checked_fields()
    return call.result(fields)
