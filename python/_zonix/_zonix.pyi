"""The zonix engine: exact-coverage zonal statistics over Python features, rasters and writers.

Subclass Feature, FeatureSource, RasterSource and Writer to hand the engine data and take its
results; build Operations (or prepare_operations from stat descriptors) and run them with a
processor.
"""

from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

__version__: str

class GeosError(RuntimeError):
    """GEOS failed; .geos_message is GEOS's own message ("" when it gave none)."""

    geos_message: str

class StatError(RuntimeError):
    """A stat that cannot be built; .stat is its name, .descriptor the descriptor or None."""

    stat: str
    descriptor: str | None

class UnknownStatError(StatError):
    """No stat of that name (.stat)."""

class UnknownRasterError(StatError):
    """A descriptor names a raster (.raster) that was not given."""

    raster: str

class MissingWeightsError(StatError):
    """A weighted stat without a weights raster."""

class BandCountError(StatError):
    """Value and weight bands that cannot be paired (.value_bands, .weight_bands: their counts)."""

    value_bands: int
    weight_bands: int

class DescriptorError(RuntimeError):
    """A stat descriptor (.descriptor) that does not parse: .fault names the rule it breaks, .part the text at fault ("" when none)."""

    descriptor: str
    fault: str
    part: str

class FeatureBase:
    """A feature as the engine sees it: named fields and a geometry."""

    def copy_to(self, dst: FeatureBase) -> None:
        """Copy every field and the geometry into dst."""

class PyFeatureBase(FeatureBase):
    """The engine's view of a feature whose data lives in Python."""

    def get_double(self, name: str) -> float:
        """Field `name` as the engine reads a float."""
    def get_string(self, name: str) -> str:
        """Field `name` as the engine reads a str."""
    def check(self) -> bool:
        """Whether geometry() gives a geometry (None gives False)."""

class Feature(PyFeatureBase, FeatureBase):
    """Base of Python features: subclasses define get, set, fields, geometry, set_geometry and set_geometry_format."""

    def __init__(self) -> None:
        """An empty feature; call it from the subclass's __init__."""
    def geometry(self) -> bytes | str | None:
        """To override: the geometry as WKB bytes, WKT or GeoJSON text, or None."""
    def set_geometry(self, value: bytes | str | None) -> None:
        """To override: store a geometry, given in the set_geometry_format() form or None."""
    def get(self, name: str) -> int | float | str | npt.NDArray[Any]:
        """To override: the value of field `name` (int, float, str or a NumPy array)."""
    def set(self, name: str, value: Any) -> None:
        """To override: store `value` as field `name`."""
    def fields(self) -> Iterable[str]:
        """To override: the names of the fields, an iterable of str."""

class FeatureSourceBase:
    """A sequence of features as the engine reads it."""

class PyFeatureSourceBase:
    """The engine's view of a feature source in Python."""

class FeatureSource(PyFeatureSourceBase, FeatureSourceBase):
    """Base of Python feature sources: subclasses define __iter__ and may define srs_wkt."""

    def __init__(self) -> None:
        """An unstarted source; call it from the subclass's __init__."""
    def __iter__(self) -> Iterator[Feature]:
        """To override: an iterator over Feature objects."""
    def srs_wkt(self) -> str | None:
        """The spatial reference as WKT, or None (the default when not overridden)."""
    def feature(self) -> FeatureBase:
        """The current feature: the one the engine's last successful next() reached."""
    def count(self) -> int:
        """The number of features left; consumes the source."""

def grids_compatible(
    extent_a: Sequence[float], res_a: Sequence[float], extent_b: Sequence[float], res_b: Sequence[float]
) -> bool:
    """Whether the engine merges the two grids (extent (xmin, ymin, xmax, ymax), res (dx, dy))."""

# The NumPy dtype names of the cell types the engine reads as they are, in its own order.
value_types: tuple[str, ...]

class RasterSourceBase:
    """A raster as the engine reads it, by windows of its grid."""

    def name(self) -> str:
        """The name descriptors use for this raster."""
    def value_type(self) -> str:
        """The cell type of the windows the engine reads, as a name in value_types. A subclass may define it to return that name; without it the engine reads a window of no cells to learn the type."""
    def set_name(self, name: str) -> None:
        """Set the name descriptors use for this raster."""

class PyRasterSourceBase:
    """The engine's view of a raster source in Python."""

class RasterSource(PyRasterSourceBase, RasterSourceBase):
    """Base of Python rasters: subclasses define extent, res, nodata_value and read_window."""

    def __init__(self) -> None:
        """A raster without a name; call it from the subclass's __init__."""
    def extent(self) -> tuple[float, float, float, float]:
        """To override: (xmin, ymin, xmax, ymax) of the grid."""
    def res(self) -> Sequence[float]:
        """To override: (dx, dy), the cell width and height."""
    def srs_wkt(self) -> str | None:
        """The spatial reference as WKT, or None (the default when not overridden)."""
    def nodata_value(self) -> float | None:
        """To override: the nodata value, or None."""
    def read_window(self, x0: int, y0: int, nx: int, ny: int) -> npt.NDArray[Any]:
        """To override: the (ny, nx) array of cells from column x0, row y0 (row 0 at the top)."""
    def hold_cells(self, cells: npt.ArrayLike | None, nodata: float | None = None) -> None:
        """Answer every read from `cells`, a 2-D array (or masked array) of the whole grid, read in place without Python, with `nodata` as its nodata value; None returns to read_window. The array is kept referenced."""
    @property
    def holds_cells(self) -> bool:
        """Whether reads are answered from held cells."""
    def read_blocks(
        self,
        store: BlockStore | None,
        raster: int,
        block_rows: int,
        block_cols: int,
        dtype: npt.DTypeLike,
        nodata: float | None = None,
    ) -> None:
        """Answer reads from the blocks `store` keeps under number `raster` (block_rows x block_cols cells of `dtype`, with `nodata`), without Python, when it keeps all a read needs; None: read_window only."""

class BlockStore:
    """Decoded raster blocks, within a budget of bytes, least recently used out first."""

    def __init__(self, budget: int) -> None:
        """An empty store of at most `budget` bytes."""
    @property
    def budget(self) -> int:
        """The most bytes kept."""
    @property
    def used(self) -> int:
        """The bytes kept now."""
    @property
    def unread(self) -> int:
        """The bytes of the blocks kept that no read has asked for yet."""
    def clear(self) -> None:
        """Drop every block."""
    def holds(self, raster: int, row: int, col: int) -> bool:
        """Whether the block is kept; changes nothing."""
    def expect(self, raster: int, row: int, col: int) -> None:
        """Announce that the block is being read ahead: the engine's reads of it wait for it a while."""
    def give_up(self) -> None:
        """No block is expected any longer."""
    def get(self, raster: int, row: int, col: int) -> tuple[npt.NDArray[Any], npt.NDArray[Any] | None] | None:
        """(cells, validity) of the block, read-only views (validity: 1 where a cell holds data, or None), or None when it is not kept."""
    def new_block(self, rows: int, cols: int, dtype: npt.DTypeLike) -> npt.NDArray[Any]:
        """A writable array of rows x cols zero cells of `dtype` to decode a block into; put() keeps it without a copy and makes it read-only."""
    def put(
        self, raster: int, row: int, col: int, data: npt.ArrayLike, invalid: npt.ArrayLike | None = None
    ) -> tuple[npt.NDArray[Any], npt.NDArray[Any] | None]:
        """Keep the block `data` (invalid: None, or True where a cell holds no data): the array itself when new_block made it, a copy of anything else; return (cells, validity) views of what is kept, or, when larger than the budget, of what would be."""
    def put_run(
        self,
        raster: int,
        row: int,
        col0: int,
        block_cols: int,
        data: npt.NDArray[Any],
        valid: npt.NDArray[np.uint8] | None = None,
    ) -> None:
        """Keep the blocks of a row of them read at once: `data` cut every `block_cols` columns into blocks col0, col0 + 1, ... of block row `row`, each with the validity `valid` gives (None, or uint8 nonzero where a cell holds data, as read_masks returns it); blocks already kept are left as they are."""

def stat_names() -> tuple[str, ...]:
    """The names of the engine's stats, in alphabetical order."""

class StatInfo:
    """What the engine knows about one of its stats."""

    @property
    def name(self) -> str:
        """The stat's name."""
    @property
    def uses_weights(self) -> bool:
        """Whether it reads the weights raster; every other stat is computed without it."""
    @property
    def needs_weights(self) -> bool:
        """Whether it is refused without a weights raster."""
    @property
    def kind(self) -> str:
        """What it writes per feature: "scalar", "value" (of the raster, or its missing value), "cells" (one entry per cell), "classes" (the distinct values) or "class_fractions" (one per class)."""
    @property
    def result_type(self) -> str:
        """The type of its numbers: "single" (single precision), "raster" (the values raster's cell type), "weights" (the weights raster's), "double" or "integer"."""
    @property
    def keeps(self) -> str:
        """What the accumulator keeps for it besides its totals ("totals": nothing more)."""

def stat_info() -> dict[str, StatInfo]:
    """{name: StatInfo} of every stat the engine builds, in alphabetical order."""

class StatDescriptor:
    """A stat descriptor split into its parts."""

    @property
    def name(self) -> str:
        """The result name before "=", or ""."""
    @property
    def stat(self) -> str:
        """The stat name."""
    @property
    def values(self) -> str:
        """The values raster's name, or ""."""
    @property
    def weights(self) -> str:
        """The weights raster's name, or ""."""
    @property
    def args(self) -> dict[str, str]:
        """{key: value} of the options, as text."""

def parse_stat_descriptor(descriptor: str) -> StatDescriptor:
    """The parts of `descriptor` (name=stat(values,weights,key=value)); raises DescriptorError when it does not parse."""

class Operation:
    """One statistic over a values raster and optional weights."""

    def __init__(
        self,
        stat: str,
        name: str,
        values: RasterSourceBase,
        weights: RasterSourceBase | None,
        options: Mapping[str, str],
    ) -> None:
        """The built-in stat `stat`, its result called `name`; options are the descriptor's keyword arguments."""
    def grid(self) -> Any:
        """The merged grid of the rasters; it has no Python form (raises TypeError)."""
    def merged_grid(self) -> tuple[tuple[float, float, float, float], tuple[float, float]]:
        """((xmin, ymin, xmax, ymax), (dx, dy)) of the grid the operation is computed on."""
    def weighted(self) -> bool:
        """Whether the operation has a weights raster."""
    @property
    def stat(self) -> str:
        """The stat name."""
    @property
    def name(self) -> str:
        """The name of the result field."""
    @property
    def values(self) -> RasterSourceBase:
        """The values raster source."""
    @property
    def weights(self) -> RasterSourceBase | None:
        """The weights raster source, or None."""

class PythonOperation(Operation):
    """An operation whose result a Python function computes."""

    def __init__(
        self,
        function: Callable[..., Any],
        name: str,
        values: RasterSourceBase,
        weights: RasterSourceBase | None,
        takes_weights: bool,
    ) -> None:
        """function(values, coverage[, weights]) of each feature's cell arrays gives its result `name`."""

def prepare_operations(
    descriptors: Sequence[str], rasters: Sequence[RasterSourceBase], weights: Sequence[RasterSourceBase]
) -> list[Operation]:
    """The operations of stat descriptors over named rasters and weights, in descriptor order."""

class WrittenFeature(FeatureBase):
    """The result feature Writer.write receives, valid only during that call."""

class Writer:
    """Base of Python writers: subclasses define write and may define the other four."""

    def __init__(self) -> None:
        """A writer; call it from the subclass's __init__."""
    def write(self, feature: FeatureBase) -> None:
        """To override: take one result feature, valid only during the call."""
    def add_operation(self, op: Operation) -> None:
        """Announce an operation whose result write() will see (does nothing unless overridden)."""
    def add_column(self, name: str) -> None:
        """Announce an input column copied to the results (does nothing unless overridden)."""
    def add_geometry(self) -> None:
        """Announce that results carry the geometry (does nothing unless overridden)."""
    def finish(self) -> None:
        """Called once after the last write (does nothing unless overridden)."""

# The processors' largest block in cells until set_max_cells_in_memory says otherwise.
DEFAULT_MAX_CELLS: int

class BlockLayout:
    """The blocks the processors read a grid in, at most max_cells cells each."""

    def __init__(self, extent: Sequence[float], res: Sequence[float], max_cells: int) -> None:
        """The layout of the grid of extent (xmin, ymin, xmax, ymax) and res (dx, dy)."""
    @property
    def shape(self) -> tuple[int, int]:
        """(rows, cols) of the grid's cells."""
    @property
    def blocks(self) -> tuple[int, int]:
        """(rows, cols) of blocks."""
    @property
    def block_shape(self) -> tuple[int, int]:
        """(rows, cols) of the cells of a whole block (the first); the last row and column of blocks may be smaller."""
    def block_extent(self, i: int, j: int) -> tuple[float, float, float, float]:
        """(xmin, ymin, xmax, ymax) of block (i, j), rows from the top."""

class Processor:
    """Runs operations over every feature of a source into a writer."""

    def add_operation(self, op: Operation) -> None:
        """Run (a copy of) op over every feature; the writer is told with this very object."""
    def add_col(self, name: str) -> None:
        """Copy the input field `name` into every result, in the order added."""
    def add_geom(self) -> None:
        """Copy every input geometry into its result."""
    def process(self) -> None:
        """Read the whole source and write one result per feature, in input order; a feature without geometry (None) covers no cell and gets the results of one that misses the rasters (count 0, mean NaN, ...)."""
    def set_max_cells_in_memory(self, n: int) -> None:
        """Largest block of the working grid read at once, in cells (at least 1)."""
    def show_progress(self, val: bool) -> None:
        """Print progress text on standard output."""
    def set_min_coverage(self, floor: float) -> None:
        """Leave out the cells a polygon covers by less than `floor` (0 to 1; 0 keeps all); lines keep all."""
    def on_block_rows(self, report: Callable[[int, int], None] | None) -> None:
        """Call report(done, total) as the block rows of the raster-sequential walk are passed (None: stop)."""
    def set_threads(self, n: int) -> None:
        """Compute on n threads (1: all on the calling thread); the results are the same for every n."""
    @property
    def threads(self) -> int:
        """The number of threads process() computes on."""
    @property
    def failed_position(self) -> int | None:
        """The position (from 1) of the input feature whose step stopped the last process(), or None."""

class FeatureSequentialProcessor(Processor):
    """Processes feature by feature, reading each one's rasters."""

    def __init__(self, source: FeatureSourceBase, writer: Writer) -> None:
        """A processor over `source` writing into `writer`."""

class RasterSequentialProcessor(Processor):
    """Processes raster block by block, holding every feature."""

    def __init__(self, source: FeatureSourceBase, writer: Writer) -> None:
        """A processor over `source` writing into `writer`."""

class PayloadFeatureSource(FeatureSourceBase):
    """Features from geometry payloads, each with its position as an int field."""

    def __init__(
        self,
        payloads: Sequence[bytes | str | None],
        field: str,
        chunk: int = 0,
        shells: npt.ArrayLike | None = None,
        offsets: npt.ArrayLike | None = None,
        wanted: npt.ArrayLike | None = None,
    ) -> None:
        """One feature per payload (WKB bytes, WKT or GeoJSON text, or None), its position in field `field`; with `chunk`, payloads[i:i + chunk] when the engine reaches i. With shells (n x 2), offsets (features + 1) and wanted (a mask per feature): feature i is the polygon of the closed shell shells[offsets[i]:offsets[i + 1]] when that range is not empty, else payloads[i] when wanted, else None; payloads is then sliced only over runs of features with one wanted."""
    @property
    def position(self) -> int | None:
        """The position of the feature the engine holds, or None before the first."""

class ColumnWriter(Writer):
    """Gathers the fields of every result into one list per field, at the result's row."""

    def __init__(
        self, names: Sequence[str], row_field: str, count: int, on_row: Callable[[int], object] | None = None
    ) -> None:
        """Columns `names` of `count` rows (None until written); a result's int field `row_field` is its row, and on_row(n) is told of the n results written since it was last told, at most ten times a second and at finish(), when not None."""
    def finish(self) -> None:
        """Tell on_row of the results not yet told."""
    @property
    def columns(self) -> dict[str, list[Any]]:
        """{name: list of the field's values by row}."""
    @property
    def arrays(self) -> dict[str, tuple[Any, Any] | list[Any]]:
        """{name: (values, missing) NumPy arrays of a column of numbers of one kind, else the list of its values}."""
    @property
    def written(self) -> int:
        """The number of results written."""

def sweep_steps(
    values: npt.NDArray[Any],
    cells: npt.ArrayLike,
    coverage: npt.ArrayLike,
    bounds: npt.ArrayLike,
    grid_cols: int,
    row0: int,
    col0: int,
    stats: Sequence[str],
    weights: npt.ArrayLike | None = None,
    nodata: float | None = None,
    mask: npt.ArrayLike | None = None,
    threads: int = 1,
) -> dict[str, npt.NDArray[np.float32]]:
    """The statistics `stats` (count, sum, mean, weighted_sum, weighted_mean) of every feature at every step of `values` (step, row, column), read in place: {stat: float32 array (feature, step)}. Feature f's cells are cells[bounds[f]:bounds[f + 1]], numbered row x grid_cols + column in the raster's grid, with their covered fractions and weights (None: unweighted), in the order the engine's accumulator met them; the window's first cell is (row0, col0). Each result equals the engine's for that step alone, bit for bit. Computed on `threads` threads without the interpreter lock."""

def coverage_raster(
    geometry: bytes | str, extent: Sequence[float], res: Sequence[float]
) -> tuple[npt.NDArray[np.float32], tuple[int, int]]:
    """(cells, (row0, col0)) of a polygonal or linear geometry (WKB bytes, WKT or GeoJSON text) on the grid of extent (xmin, ymin, xmax, ymax) and res (dx, dy): a float32 array of the covered fraction (lines: the length inside) of every cell of the grid under the geometry's extent, and the grid row and column of its first cell; (0, 0) cells at (0, 0) when it covers none. Raises ValueError for an empty geometry, points, or a geometry the engine cannot cover."""
