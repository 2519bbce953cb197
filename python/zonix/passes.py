"""Engine passes: operations grouped by the grid they are computed on, and honest progress.

The engine computes every operation of a processor on one working grid, the union of all their
grids: a statistic of a coarse raster would then be taken over the cells of a finer one (a sum of
population 16 times too large on cells four times finer). So the package runs one pass per grid:
an operation's grid is its values raster's, merged with its weights raster's when it has one."""

from typing import Any

from ._optional import require


def source_grid(source):
    """(xmin, ymin, xmax, ymax, dx, dy) of a raster source, or None when it cannot say."""
    try:
        xmin, ymin, xmax, ymax = (float(v) for v in source.extent())
        dx, dy = (float(v) for v in source.res())
    except Exception:  # a caller's own source that cannot say: the engine will judge it
        return None
    return xmin, ymin, xmax, ymax, dx, dy


def merged_grid(op):
    """The grid the engine computes `op` on, or None when its rasters cannot say (the engine then
    reports the fault itself when it gets there)."""
    try:
        return op.merged_grid()
    except Exception:  # a caller's own source that cannot say, or rasters that do not merge
        return None


def group(operations):
    """The indices of the operations (run.PlannedOperation) in passes, one per grid, in the order
    of first use."""
    passes: dict = {}
    for i, planned in enumerate(operations):
        passes.setdefault(merged_grid(planned.operation), []).append(i)
    return list(passes.items())


class Progress:
    """A progress bar over the work done: in every pass, the block rows of the raster strategy's
    walk as the engine reports them, then the features written. The engine tells a pass's block
    rows before its first block, so they join the total then."""

    def __init__(self):
        self.bar: Any = None
        self._start = 0
        self._counted = False

    def open(self, total, unit, desc):
        tqdm = require("tqdm", "progress=True")
        self.bar = tqdm.tqdm(total=total, unit=unit, desc=desc)

    def close(self):
        if self.bar is not None:
            self.bar.close()

    def start_pass(self):
        self._start = self.bar.n
        self._counted = False

    def block_rows(self, done, total):
        if not self._counted:
            self._counted = True
            self.bar.total += total
            self.bar.refresh()
        if self._start + done > self.bar.n:
            self.bar.update(self._start + done - self.bar.n)

    def written(self, count=1):
        self.bar.update(count)
