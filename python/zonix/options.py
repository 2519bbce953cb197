"""The options of one zonal_stats call: checked once when they are made, then handed as one
object to every part that runs the call (in this process, on workers, or lazily)."""

from __future__ import annotations

import numbers
import os
from collections import Counter
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import InitVar, dataclass
from typing import Any

import _zonix

from . import plan
from .blocks import DEFAULT_CACHE_MB, cache_mb_problem
from .cores import threads_for
from .writers import GEOMETRY_SUFFIXES, OUTPUT_KINDS, check_output

# The engine's processors by the name a call chooses them with; "auto" picks one of them.
STRATEGIES = {
    "feature": _zonix.FeatureSequentialProcessor,
    "raster": _zonix.RasterSequentialProcessor,
}

# The outputs that always carry every feature's geometry.
GEOMETRY_OUTPUTS = ("geopandas", "geojson")


@dataclass(frozen=True)
class Options:
    """The keyword arguments of zonal_stats but the weights, as zonal_stats documents them,
    refused with a ValueError or TypeError when they make no sense; `include_cols` becomes a
    tuple of names, `class_names` a dict and `min_coverage` a float.

    `lazy` (given when they are made only): the vectors are a dask-geopandas frame, whose lazy
    result takes fewer options."""

    nodata: float | Mapping[str, float] | None = None
    include_cols: Sequence[str] = ()
    include_geom: bool = False
    output: str | os.PathLike[str] = "pandas"
    wide: bool = False
    class_names: Mapping[float, str] | None = None
    prefix: str = ""
    layer: str | int | None = None
    vectors_crs: Any = None
    fix_invalid: bool = False
    strategy: str = "auto"
    max_cells_in_memory: int | None = None
    block_cache_mb: float = DEFAULT_CACHE_MB
    progress: bool = False
    workers: int | None = None
    min_coverage: float = 0.0
    http_retries: int = 3
    http_retry_delay: float = 0.5
    threads: int | None = None
    long: bool = False
    lazy: InitVar[bool] = False

    def __post_init__(self, lazy: bool) -> None:
        if lazy:
            _check_lazy(self)
        else:
            check_output(self.output)
        object.__setattr__(self, "min_coverage", _min_coverage(self.min_coverage))
        object.__setattr__(self, "include_cols", _column_names(self.include_cols))
        _check_run(self.strategy, self.max_cells_in_memory, self.prefix)
        problem = cache_mb_problem(self.block_cache_mb)
        if problem is not None:
            raise ValueError(f"block_cache_mb {problem}")
        _check_workers(self.workers)
        _check_retries(self.http_retries, self.http_retry_delay)
        threads_for(self.threads)
        object.__setattr__(self, "class_names", plan.check_class_names(self.class_names, self.wide))
        if not isinstance(self.long, bool):
            raise TypeError(f"long must be True or False, got {self.long!r}")
        if self.long and self.output == "xarray":
            raise ValueError('long=True makes a table of one row per feature and step; output="xarray" keeps the '
                             'steps as a dimension of its own: choose one')

    @property
    def with_geometry(self) -> bool:
        """Whether the result carries every input geometry: asked for, or in a geometry output."""
        output = self.output
        return self.include_geom or output in GEOMETRY_OUTPUTS or (
            output not in OUTPUT_KINDS and str(output).lower().endswith(GEOMETRY_SUFFIXES))


def _column_names(include_cols: str | Iterable[str]) -> tuple[str, ...]:
    if isinstance(include_cols, str):
        include_cols = [include_cols]
    names = tuple(include_cols)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"include_cols: column names are str, got {name!r}")
    for name, count in Counter(names).items():
        if count > 1:
            raise ValueError(f"include_cols: column {name!r} is listed {count} times")
    return names


def _check_run(strategy: str, max_cells_in_memory: int | None, prefix: str) -> None:
    if strategy != "auto" and strategy not in STRATEGIES:
        raise ValueError(f"strategy must be 'auto', 'feature' or 'raster', got {strategy!r}")
    if max_cells_in_memory is not None and (isinstance(max_cells_in_memory, bool)
                                            or not isinstance(max_cells_in_memory, numbers.Integral)
                                            or max_cells_in_memory < 1):
        raise ValueError(f"max_cells_in_memory must be a positive integer, got {max_cells_in_memory!r}")
    if not isinstance(prefix, str):
        raise TypeError(f"prefix must be a str, got {type(prefix).__name__}")


def _min_coverage(min_coverage: float) -> float:
    if isinstance(min_coverage, bool) or not isinstance(min_coverage, numbers.Real) \
            or not 0 <= float(min_coverage) <= 1:
        raise ValueError(f"min_coverage must be a fraction of a cell from 0 to 1, got {min_coverage!r}")
    return float(min_coverage)


def _check_workers(workers: int | None) -> None:
    """Refuse a `workers` argument that is not None or a positive whole number."""
    if workers is None:
        return
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a positive integer (the number of worker processes) or None, "
                         f"got {workers!r}")


# More retries than this, or longer first delays, would hold a failing call for many minutes.
MOST_RETRIES = 10
MOST_RETRY_DELAY = 30.0


def _check_retries(retries: int, delay: float) -> None:
    if isinstance(retries, bool) or not isinstance(retries, int) or not 0 <= retries <= MOST_RETRIES:
        raise ValueError(f"http_retries must be a whole number from 0 to {MOST_RETRIES}, got {retries!r}")
    if isinstance(delay, bool) or not isinstance(delay, numbers.Real) or not 0 <= float(delay) <= MOST_RETRY_DELAY:
        raise ValueError(f"http_retry_delay must be a number of seconds from 0 to {MOST_RETRY_DELAY:g}, got {delay!r}")


def _check_lazy(options: Options) -> None:
    """Refuse the options that a lazy result of a dask-geopandas frame cannot take."""
    if options.workers is not None:
        raise ValueError("workers= does not apply to a dask-geopandas frame: its lazy result is computed by "
                         "whatever Dask scheduler is active when it is computed")
    if options.progress:
        raise ValueError("progress=True does not apply to a lazy result; use Dask's progress bar or dashboard")
    if not isinstance(options.output, str) or options.output not in ("pandas", "geopandas"):
        raise ValueError(f"output {options.output!r}: a dask-geopandas frame gives a lazy frame, with "
                         f"output=\"pandas\" or \"geopandas\"; write it with its own methods (to_parquet, ...)")
    if options.wide:
        raise ValueError("wide=True does not apply to a dask-geopandas frame: its classes, and so its columns, "
                         "are known only once every partition is computed")
    if options.long:
        raise ValueError("long=True does not apply to a dask-geopandas frame, whose partitions keep the rows of "
                         "its features")
    if options.layer is not None:
        raise ValueError(f"layer={options.layer!r} chooses a layer of a vector file, but the vectors are a "
                         f"dask-geopandas frame")
