"""Engine passes: operations grouped by the grid they are computed on, and honest progress.

The engine computes every operation of a processor on one working grid, the union of all their
grids: a statistic of a coarse raster would then be taken over the cells of a finer one (a sum of
population 16 times too large on cells four times finer). So the package runs one pass per grid:
an operation's grid is its values raster's, merged with its weights raster's when it has one."""

import math

import _zonix

from ._optional import require

# The engine's block size when none is set.
DEFAULT_MAX_CELLS = 1_000_000


def source_grid(source):
    """(xmin, ymin, xmax, ymax, dx, dy) of a raster source, or None when it cannot say."""
    try:
        xmin, ymin, xmax, ymax = (float(v) for v in source.extent())
        dx, dy = (float(v) for v in source.res())
    except Exception:  # a caller's own source that cannot say: the engine will judge it
        return None
    return xmin, ymin, xmax, ymax, dx, dy


def union(a, b):
    """The grid on which the engine merges two compatible grids: the finer cells over both extents."""
    if a is None or b is None:
        return None
    dx, dy = min(a[4], b[4]), min(a[5], b[5])
    left, top = min(a[0], b[0]), max(a[3], b[3])
    x_end, y_end = max(a[2], b[2]), min(a[1], b[1])
    right = max(round((x_end - left) / dx) * dx + left, x_end)
    bottom = min(top - round((top - y_end) / dy) * dy, y_end)
    return left, bottom, right, top, dx, dy


def operation_grid(values, weights):
    grid = source_grid(values)
    return grid if weights is None else union(grid, source_grid(weights))


def group(operations):
    """The operations' indices in passes, one per grid, in the order of first use."""
    passes = {}
    for i, (_, values, weights) in enumerate(operations):
        passes.setdefault(operation_grid(values, weights), []).append(i)
    return list(passes.items())


class BlockLayout:
    """Where the raster-sequential engine's blocks of a working grid lie: bands of whole rows
    when a row fits in a block, else strips of one row, row by row."""

    def __init__(self, grid, max_cells):
        xmin, ymin, xmax, ymax, dx, dy = grid
        rows = round((ymax - ymin) / dy) if ymax > ymin else 0
        cols = round((xmax - xmin) / dx) if xmax > xmin else 0
        self.xmin, self.ymax = xmin, ymax
        if rows * cols < max_cells:
            self.block_rows = self.block_cols = 1
            self.width, self.height = math.inf, math.inf
        else:
            per_row = min(cols, max_cells)
            per_col = max_cells // per_row
            self.block_rows, self.block_cols = (rows - 1) // per_col + 1, (cols - 1) // per_row + 1
            self.width, self.height = dx * per_row, dy * per_col

    @property
    def count(self):
        return self.block_rows * self.block_cols

    def index(self, x, y):
        """Position in the walk of the block that holds the point (x, y)."""
        row = min(max(int((self.ymax - y) // self.height), 0), self.block_rows - 1) if self.block_rows > 1 else 0
        col = min(max(int((x - self.xmin) // self.width), 0), self.block_cols - 1) if self.block_cols > 1 else 0
        return row * self.block_cols + col


class Progress:
    """A progress bar over the work done: in every pass, the blocks read (raster strategy), then
    the features written. The raster strategy writes every feature after its last block, so the
    first feature written also ends the block walk."""

    def __init__(self):
        self.bar = None
        self._start = 0
        self._layout = None
        self._walking = False

    def open(self, total, unit, desc):
        tqdm = require("tqdm", "progress=True")
        self.bar = tqdm.tqdm(total=total, unit=unit, desc=desc)

    def close(self):
        if self.bar is not None:
            self.bar.close()

    def _reach(self, position):
        if position > self.bar.n:
            self.bar.update(position - self.bar.n)

    def start_pass(self, layout):
        """A new pass begins; `layout` is its block walk (None: the feature strategy)."""
        self._start = self.bar.n
        self._layout = layout
        self._walking = layout is not None

    def block_read(self, x, y):
        # Blocks are walked in order: reading one means the ones before it are done.
        self._reach(self._start + self._layout.index(x, y))

    def written(self):
        if self._walking:
            self._reach(self._start + self._layout.count)
            self._walking = False
        self.bar.update(1)


class TappedSource(_zonix.RasterSource):
    """A raster source that reports every window the engine reads, so that progress can follow
    the raster-sequential walk; everything else is the wrapped source's."""

    def __init__(self, source, on_read):
        _zonix.RasterSource.__init__(self)
        self.set_name(source.name())
        self.source = source
        self._on_read = on_read
        self._extent = tuple(source.extent())
        self._res = tuple(source.res())
        self.cell_dtype = getattr(source, "cell_dtype", None)

    def extent(self):
        return self._extent

    def res(self):
        return self._res

    def nodata_value(self):
        return self.source.nodata_value()

    def srs_wkt(self):
        return self.source.srs_wkt() if hasattr(self.source, "srs_wkt") else None

    def read_window(self, x0, y0, nx, ny):
        if nx > 0 and ny > 0:
            # The centre of the window's first cell lies in the block being read.
            self._on_read(self._extent[0] + (x0 + 0.5) * self._res[0], self._extent[3] - (y0 + 0.5) * self._res[1])
        return self.source.read_window(x0, y0, nx, ny)
