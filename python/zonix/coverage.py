"""The covered fraction of every cell under one geometry, and a picture of it.

The fractions are the engine's own coverage of the geometry on the raster's grid, whatever the
cells hold, so that cells without data are covered like any other."""

from __future__ import annotations

import math
from contextlib import ExitStack
from typing import TYPE_CHECKING, Any

import numpy as np

import _zonix

from ._optional import optional, require
from .cores import threads_for
from .errors import ProcessingError, from_engine
from .passes import source_grid
from .sources import raster_sources
from .vectors import VectorTable, check_geometries, point_cells, point_rows, read_vectors

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.image import AxesImage

# (xmin, ymin, xmax, ymax, dx, dy) of a raster's grid, and (row0, col0, row1, col1) of a window.
GridNumbers = tuple[float, float, float, float, float, float]
Window = tuple[int, int, int, int]


def _one_band(raster: Any, stack: ExitStack) -> Any:
    sources = raster_sources(raster, "rasters", stack)
    if len(sources) != 1:
        raise ValueError(f"raster: coverage is shown on one band, but {len(sources)} were given "
                         f"({', '.join(repr(s.name()) for s in sources)}); choose one, as in (path, band)")
    return sources[0]


def _geometry(geometry: Any) -> VectorTable:
    table = read_vectors([geometry])
    if table.geometries[0] is None:
        raise ValueError("geometry: none given")
    check_geometries(table)
    return table


def _transform(a: float, b: float, c: float, d: float, e: float, f: float) -> Any:
    affine = optional("affine")
    return affine.Affine(a, b, c, d, e, f) if affine is not None else (a, b, c, d, e, f)


def _window(table: VectorTable, grid: GridNumbers, rows: int, cols: int, covered: Window | None) -> Window:
    """(row0, col0, row1, col1) of the cells under the geometry's bounds, and of the `covered` cells."""
    xmin, ymin, xmax, ymax, dx, dy = grid
    shapely = require("shapely", "the window of a geometry")
    gx0, gy0, gx1, gy1 = shapely.bounds(table.geometries[0])
    row0 = min(max(math.floor((ymax - gy1) / dy), 0), rows)
    row1 = max(min(math.ceil((ymax - gy0) / dy), rows), 0)
    col0 = min(max(math.floor((gx0 - xmin) / dx), 0), cols)
    col1 = max(min(math.ceil((gx1 - xmin) / dx), cols), 0)
    if covered is not None:
        row0, col0 = min(row0, covered[0]), min(col0, covered[1])
        row1, col1 = max(row1, covered[2]), max(col1, covered[3])
    if row1 <= row0 or col1 <= col0:
        raise ValueError(f"geometry: its bounds ({gx0:g}, {gy0:g}, {gx1:g}, {gy1:g}) do not reach the raster "
                         f"({xmin:g}, {ymin:g}, {xmax:g}, {ymax:g})")
    return row0, col0, row1, col1


def _fractions(table: VectorTable, grid: GridNumbers) -> tuple[np.ndarray, tuple[int, int]]:
    """The engine's coverage of `table`'s geometry on `grid` (float32 cells, and the grid row and column of
    the first); a point covers the cells holding it wholly, a missing or empty geometry no cell."""
    shapely = require("shapely", "the coverage of a geometry")
    geometry = table.geometries[0]
    if point_rows(table.geometries)[0]:
        geometry = point_cells(table.geometries, (grid[:4], grid[4:]), lambda position: "geometry")[0]
    if geometry is None or shapely.is_empty(geometry):
        return np.zeros((0, 0), dtype=np.float32), (0, 0)
    try:
        return _zonix.coverage_raster(shapely.to_wkb(geometry, output_dimension=2), grid[:4], grid[4:])
    except (RuntimeError, ValueError) as err:
        cause = from_engine(err) or err
        error = ProcessingError(f"geometry: {cause}")
        error.feature = 0
        raise error from cause


def _covered(table: VectorTable, source: Any, pad: int = 0) -> tuple[np.ma.MaskedArray, Window, GridNumbers]:
    """(fractions as a masked array, window (row0, col0, row1, col1), grid) of `table`'s geometry;
    `pad`: cells added around the window, within the raster."""
    grid = source_grid(source)
    if grid is None:
        raise ValueError(f"raster {source.name()!r}: its extent and resolution cannot be read")
    xmin, ymin, xmax, ymax, dx, dy = grid
    rows, cols = round((ymax - ymin) / dy), round((xmax - xmin) / dx)
    cells, (top, left) = _fractions(table, grid)
    # Only cells of a positive fraction are covered: holes may leave a rounding residue around 0.
    inside = cells > 0
    rows_in, cols_in = np.flatnonzero(inside.any(axis=1)), np.flatnonzero(inside.any(axis=0))
    covered = None
    if len(rows_in):
        covered = (top + int(rows_in[0]), left + int(cols_in[0]), top + int(rows_in[-1]) + 1,
                   left + int(cols_in[-1]) + 1)
    row0, col0, row1, col1 = _window(table, grid, rows, cols, covered)
    row0, col0, row1, col1 = max(row0 - pad, 0), max(col0 - pad, 0), min(row1 + pad, rows), min(col1 + pad, cols)
    window = np.zeros((row1 - row0, col1 - col0))
    at_rows, at_cols = np.nonzero(inside)
    window[at_rows + top - row0, at_cols + left - col0] = cells[inside]
    return np.ma.MaskedArray(window, mask=window == 0), (row0, col0, row1, col1), grid


def coverage(geometry: Any, raster: Any, threads: int | None = None) -> tuple[np.ma.MaskedArray, Any]:
    """The covered fraction of every cell in the window of `raster` under `geometry`.

    geometry: a shapely geometry or a GeoJSON-like geometry or feature, in the raster's
        coordinate reference system; a polygon's fractions are shares of a cell's area, a line's
        are the lengths of line inside each cell, a point covers the cell holding it wholly.
    raster: anything `zonal_stats` accepts as rasters, for one band.
    threads: engine threads, checked as for `zonal_stats` (None: every core the process may
        use); one geometry's coverage is computed on one thread, so the fractions are the same for
        every number.

    Returns (fractions, transform): a masked array of the window's cells (rows from the top),
    masked where the geometry covers nothing, and the window's affine transform (an
    affine.Affine, or its six numbers when the affine package is not installed)."""
    threads_for(threads)  # refused as zonal_stats refuses it; the coverage of one geometry takes one thread
    table = _geometry(geometry)
    with ExitStack() as stack:
        source = _one_band(raster, stack)
        fractions, (row0, col0, _, _), grid = _covered(table, source)
    xmin, _, _, ymax, dx, dy = grid
    return fractions, _transform(dx, 0.0, xmin + col0 * dx, 0.0, -dy, ymax - row0 * dy)


def _values(source: Any, window: Window) -> np.ma.MaskedArray:
    """The raster's cells of the window, masked where they hold no data."""
    row0, col0, row1, col1 = window
    data = source.read_window(col0, row0, col1 - col0, row1 - row0)
    mask = np.ma.getmaskarray(data) if np.ma.isMaskedArray(data) else np.zeros(np.shape(data), dtype=bool)
    data = np.asarray(np.ma.getdata(data), dtype=np.float64)
    nodata = source.nodata_value()
    mask = mask | np.isnan(data)
    if nodata is not None:
        mask |= data == nodata
    return np.ma.MaskedArray(data, mask=mask)


def _outlines(geometry: Any, shapely: Any) -> list[np.ndarray]:
    """The rings of polygons and the lines of a geometry, as (x, y) coordinate arrays."""
    rings = []
    for part in shapely.get_parts(geometry):
        if shapely.get_dimensions(part) == 2:
            rings.append(shapely.get_exterior_ring(part))
            rings.extend(shapely.get_interior_ring(part, i) for i in range(shapely.get_num_interior_rings(part)))
        elif part.geom_type == "GeometryCollection":
            rings.extend(_outlines(part, shapely))
        else:
            rings.append(part)
    return [shapely.get_coordinates(ring) if not isinstance(ring, np.ndarray) else ring for ring in rings]


# Up to this many covered cells, each gets its fraction (a line: its length) written in it.
LABELLED_CELLS = 60


def _label_colour(image: AxesImage, value: float) -> str:
    """Black on a light cell of `image`, white on a dark one."""
    red, green, blue, _ = image.cmap(image.norm(value))
    return "black" if 0.299 * red + 0.587 * green + 0.114 * blue > 0.5 else "white"


def plot_coverage(geometry: Any, raster: Any, ax: Axes | None = None, cmap: str = "viridis",
                  values_cmap: str = "Greys_r") -> Axes:
    """Draw the raster's window under `geometry`: the raster's values, the covered fraction of
    every covered cell over them, and the geometry; returns the matplotlib Axes.

    geometry, raster: as for `coverage`. ax: the Axes to draw on (a new figure's when None).
    The Axes holds two images over the window and a cell around it: the raster's values
    (images[0], masked where there is no data) and, opaque so that cells of one fraction look
    alike whatever lies under them, the fractions (images[1], masked where nothing is covered;
    a line's are the lengths inside the cells); each has its colour bar. A polygon's rings and a
    line's parts are drawn as lines (a line's wide, over a light edge), points as markers; up to
    LABELLED_CELLS covered cells get their fraction or length written in them."""
    plt = require("matplotlib.pyplot", "plot_coverage")
    effects = require("matplotlib.patheffects", "plot_coverage")
    shapely = require("shapely", "plot_coverage")
    table = _geometry(geometry)
    with ExitStack() as stack:
        source = _one_band(raster, stack)
        fractions, window, grid = _covered(table, source, pad=1)
        values = _values(source, window)
    xmin, _, _, ymax, dx, dy = grid
    row0, col0, row1, col1 = window
    extent = (xmin + col0 * dx, xmin + col1 * dx, ymax - row1 * dy, ymax - row0 * dy)
    if ax is None:
        _, ax = plt.subplots()
    shown_values = ax.imshow(values, extent=extent, origin="upper", cmap=values_cmap, interpolation="nearest")
    dimension = int(shapely.get_dimensions(table.geometries[0]))
    lengths = dimension == 1
    top = float(fractions.max()) if lengths and fractions.count() else 1.0
    shown = ax.imshow(fractions, extent=extent, origin="upper", cmap=cmap, interpolation="nearest", vmin=0.0,
                      vmax=top)
    for xy in _outlines(table.geometries[0], shapely):
        if len(xy) == 1 or dimension == 0:
            ax.plot(xy[:, 0], xy[:, 1], linestyle="none", marker="o", markersize=7, color="#d62728",
                    markeredgecolor="white")
        elif lengths:
            ax.plot(xy[:, 0], xy[:, 1], color="#d62728", linewidth=3,
                    path_effects=[effects.Stroke(linewidth=5, foreground="white"), effects.Normal()])
        else:
            ax.plot(xy[:, 0], xy[:, 1], color="#d62728", linewidth=1.5)
    covered = list(zip(*np.nonzero(~np.ma.getmaskarray(fractions))))
    if len(covered) <= LABELLED_CELLS:
        for row, col in covered:
            value = float(fractions[row, col])
            ax.text(extent[0] + (col + 0.5) * dx, extent[3] - (row + 0.5) * dy,
                    f"{value:.3g}" if lengths else f"{value:.2g}", ha="center", va="center", fontsize=7,
                    color=_label_colour(shown, value))
    # The values' bar outermost, the fractions' beside the map.
    ax.figure.colorbar(shown_values, ax=ax, label=f"{source.name()} values")
    ax.figure.colorbar(shown, ax=ax, label="length inside the cell" if lengths else "covered fraction")
    ax.set_xlim(extent[0], extent[1])
    ax.set_ylim(extent[2], extent[3])
    ax.set_aspect("equal")
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.locator_params(nbins=4)
    return ax
