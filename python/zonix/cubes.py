"""The stats of a raster with a further dimension (time, band) that are sums over a feature's
cells, computed for every step in one sweep.

A feature's cells and their covered fractions (and weights) are the same at every step. They
are found once, by the engine, in the pass that a stat of one step alone would run in: a probe
raster on the cube's grid, whose cells hold their own numbers, is summarised with the lists
`values`, `coverage` (and `weights`), which list the cells in the order the accumulator meets
them, in either strategy and every block layout. The sweep then reads the window of all steps
(one read, or one per chunk of steps of a dask-backed cube) and adds every step's terms in that
order, so each result equals, bit for bit, that of the step computed alone."""

from __future__ import annotations

import numpy as np

import _zonix

from . import plan
from .sources import CubeSource, ProbeSource
from .writers import ColumnArray

# The engine stats the sweep serves; every other stat of a cube is computed step by step.
SWEPT = frozenset(("count", "sum", "mean", "weighted_sum", "weighted_mean"))

# Cells times steps that keep a thread of the sweep busy well beyond the cost of starting it.
CELL_STEPS_PER_THREAD = 1 << 20

# The lists of the probe that tell a feature's cells, their fractions and their weights.
_PARTS = ("values", "coverage", "weights")


def sweeps_stat(stat, values, weights):
    """Whether the engine stat `stat` of `values` (weighted by `weights` or not) is one sweep's:
    a sum over the cells of a cube whose weights are the same at every step."""
    return stat in SWEPT and isinstance(values, CubeSource) and not isinstance(weights, CubeSource)


class Sweep:
    """The swept stats of one cube with one weights raster (or none): the probe's operations to
    plan (`parts`: list -> the field it is written to, filled by the plan), the stats asked for,
    and the fields of their results (one float32 array of every step per feature)."""

    def __init__(self, index, cube, weights):
        self.cube = cube
        self.weights = weights
        self.probe = ProbeSource(cube)
        self.parts: dict[str, str] = {}
        self.stats: list[str] = []
        self._base = f"{plan.INTERNAL}sweep{index}_"

    @property
    def lists(self):
        """The engine stats of the probe: the cells, their fractions and, weighted, their weights."""
        return _PARTS if self.weights is not None else _PARTS[:2]

    def field(self, stat):
        """The field of the results of `stat`, which the sweep then computes."""
        if stat not in self.stats:
            self.stats.append(stat)
        return self._base + stat

    @property
    def fields(self):
        return [self._base + stat for stat in self.stats]

    def run(self, fields, threads=1, fixed=True):
        """{field: ColumnArray of, per feature, a float32 array of the stat at every step} from the
        probe's lists in `fields` (ColumnArrays), which are taken out of it; on `threads` threads,
        or (not `fixed`) as many of them as the cells of all steps keep busy."""
        ids, coverage = _lists(fields.pop(self.parts["values"])), _lists(fields.pop(self.parts["coverage"]))
        weights = _lists(fields.pop(self.parts["weights"])) if self.weights is not None else None
        count = len(ids)
        sizes = np.array([0 if cells is None else len(cells) for cells in ids], dtype=np.int64)
        bounds = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
        cells = _joined(ids, np.int64)
        fractions = _joined(coverage, np.float32)
        weighted = None if weights is None else _joined(weights, np.float64)
        steps = self.cube.steps
        if not fixed:
            threads = max(1, min(threads, len(cells) * steps // CELL_STEPS_PER_THREAD + 1))
        results = {stat: np.empty((count, steps), dtype=np.float32) for stat in self.stats}
        if self.cube.whole_reads:
            self._sweep(cells, fractions, weighted, bounds, results, slice(None), threads)
        else:
            for f in range(count):
                part = slice(int(bounds[f]), int(bounds[f + 1]))
                self._sweep(cells[part], fractions[part], None if weighted is None else weighted[part],
                            np.array([0, sizes[f]], dtype=np.int64), results, slice(f, f + 1), threads)
        return {self._base + stat: ColumnArray.of(list(results[stat])) for stat in self.stats}

    def _sweep(self, cells, fractions, weighted, bounds, results, rows, threads):
        """Results of the features `rows` of `results` from their cells, one read per chunk of steps
        of the window that holds the cells."""
        cube = self.cube
        height, columns = cube.shape
        if len(cells):
            row, col = np.divmod(cells, columns)
            y0, x0 = int(row.min()), int(col.min())
            ny, nx = int(row.max()) - y0 + 1, int(col.max()) - x0 + 1
            if 2 * nx * ny >= height * columns:
                # Most of the grid: whole planes, which a chunk of steps computed by dask already is,
                # rather than a copy of most of it.
                y0, x0, ny, nx = 0, 0, height, columns
        else:
            y0 = x0 = 0
        for first, last in cube.step_chunks():
            if len(cells):
                values, mask = cube.read_steps(x0, y0, nx, ny, first, last)
            else:  # nothing is read, whatever the window
                values, mask = np.zeros((last - first, 1, 1), dtype=cube.cell_dtype), None
            out = _zonix.sweep_steps(values, cells, fractions, bounds, columns, y0, x0, self.stats, weights=weighted,
                                     nodata=cube.nodata_value(), mask=mask, threads=threads)
            for stat, result in out.items():
                results[stat][rows, first:last] = result
            del values, mask  # before the next chunk is read: one chunk held at a time


def _lists(column):
    """The per-feature arrays of a list field (None for a feature without any)."""
    data = column.data
    if column.missing is None:
        return list(data)
    return [None if missing else value for value, missing in zip(data, column.missing)]


def _joined(arrays, dtype):
    """The per-feature arrays of a list field, end to end (a feature without any gives none)."""
    present = [np.asarray(a, dtype=dtype) for a in arrays if a is not None and len(a)]
    return np.concatenate(present) if present else np.empty(0, dtype=dtype)
