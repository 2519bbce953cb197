"""Vector inputs (files, GeoDataFrames, shapely geometries, GeoJSON-like mappings) as one table."""

import json
import os
from collections.abc import Iterable, Mapping
from typing import NamedTuple

import numpy as np

import _zonix

from ._optional import optional, require
from .errors import (InvalidGeometryWarning, LayerWarning, LongitudeWarning, MissingCRSWarning,
                     ReprojectionFailureWarning, ReprojectionWarning, ZonixWarning, warn)
from .sources import as_crs, check_exists

# Position of each feature in the input. The writer is handed result features with no index, so
# the position travels through the engine as a field: every result row lands on its own feature
# whatever order a strategy writes in.
ROW_FIELD = "__zonix_row"
# Features whose payloads the engine asks for at once: enough that the fixed cost of a slice does
# not show, few enough that making the next ones overlaps the computing of those before.
PAYLOAD_CHUNK = 4096
FIRST_PAYLOADS = 256

_GEOMETRY_TYPES = {"Point", "MultiPoint", "LineString", "MultiLineString", "Polygon", "MultiPolygon",
                   "GeometryCollection"}


def not_none(geometries):
    """Mask of the geometries that are not None (an object array of them)."""
    shapely = optional("shapely")
    if shapely is not None:
        return ~shapely.is_missing(geometries)  # None only, of any objects, and quicker than a loop
    return np.array([g is not None for g in geometries], dtype=bool)


class VectorTable:
    """The input features: geometries, attribute columns, their CRS and, for frames, their index.

    `geometries` holds shapely geometries when shapely is installed, GeoJSON geometry mappings
    otherwise; a missing geometry is None."""

    def __init__(self, geometries, columns, crs=None, index=None, shapely=True):
        self.geometries = geometries
        self.columns = columns  # a pandas DataFrame, or a dict of equally long lists
        self.crs = crs
        self.index = index
        self.shapely = shapely

    def __len__(self):
        return len(self.geometries)

    @property
    def column_names(self):
        return list(self.columns.keys()) if isinstance(self.columns, dict) else list(self.columns.columns)

    def column(self, name):
        return self.columns[name]


def _from_frame(frame):
    geometries = np.asarray(frame.geometry.array, dtype=object)
    name = frame.geometry.name
    if frame.columns.is_unique:
        # As drop gives them, in a fraction of its time, which shows on a call of few features.
        pandas = require("pandas", "reading a GeoDataFrame")
        columns = pandas.DataFrame({column: frame[column] for column in frame.columns if column != name},
                                   index=frame.index)
    else:
        columns = frame.drop(columns=name)
    return VectorTable(geometries, columns, frame.crs, frame.index)


def _crs_of_collection(collection):
    # The crs member of older GeoJSON: {"type": "name", "properties": {"name": "EPSG:4326"}}.
    crs = collection.get("crs")
    if isinstance(crs, Mapping):
        return (crs.get("properties") or {}).get("name")
    return None


def _from_items(items, crs=None):
    shapely = optional("shapely")
    geometries, rows = [], []
    for i, item in enumerate(items):
        properties: dict = {}
        if shapely is not None and isinstance(item, shapely.Geometry):
            geometries.append(item)
            rows.append(properties)
            continue
        if item is not None and not isinstance(item, Mapping) and hasattr(type(item), "__geo_interface__"):
            item = item.__geo_interface__
        if item is None:
            geometry = None
        elif isinstance(item, Mapping) and item.get("type") == "Feature":
            geometry = item.get("geometry")
            properties = dict(item.get("properties") or {})
        elif isinstance(item, Mapping) and item.get("type") in _GEOMETRY_TYPES:
            geometry = item
        else:
            raise TypeError(f"vectors: feature {i} is not a geometry or a GeoJSON feature: {type(item).__name__}")
        if geometry is not None and shapely is not None:
            try:
                geometry = shapely.geometry.shape(geometry)
            except Exception as err:
                raise ValueError(f"vectors: feature {i} has an unreadable geometry: {err}") from err
        geometries.append(geometry)
        rows.append(properties)
    names = list(dict.fromkeys(name for row in rows for name in row))
    columns = {name: [row.get(name) for row in rows] for name in names}
    array = np.empty(len(geometries), dtype=object)
    array[:] = geometries
    return VectorTable(array, columns, crs, shapely=shapely is not None)


def _layer_of(path, layer, pyogrio):
    """The layer to read: the one asked for, else the file's first (with a warning when there are more)."""
    try:
        layers = [str(name) for name, _ in pyogrio.list_layers(path)]
    except Exception as err:
        raise ValueError(f"cannot read vector file {path}: {err}") from err
    listing = ", ".join(map(repr, layers))
    if layer is not None:
        if layer not in layers and not (isinstance(layer, int) and 0 <= layer < len(layers)):
            raise ValueError(f"vector file {path} has no layer {layer!r} (layers: {listing})")
        return layer
    if len(layers) > 1:
        warn(f"vector file {path} has {len(layers)} layers ({listing}); reading the first, {layers[0]!r} "
             f"(choose one with layer=..., or --layer on the command line)", LayerWarning)
    return layers[0] if layers else None


def _fid_asked(path, layer, columns, pyogrio):
    """The name of the layer's feature id column when it is among `columns` and is no field:
    a GeoPackage's "fid", or "fid" for a format whose ids have no column name."""
    if not columns:
        return None
    try:
        info = pyogrio.read_info(path, layer=layer)
    except Exception:  # the read itself says what is wrong
        return None
    name = info.get("fid_column") or "fid"
    return name if name in columns and name not in list(info.get("fields", ())) else None


def read_vectors(vectors, layer=None, columns=()):
    """The VectorTable of the `vectors` argument of `zonal_stats` (`layer`: of a vector file;
    `columns`: the columns asked for, among which a file's feature ids may be)."""
    if isinstance(vectors, VectorTable):
        return vectors
    if isinstance(vectors, (str, os.PathLike)):
        path = check_exists(vectors, "vector")
        geopandas = require("geopandas", f"reading the vector file {path}")
        pyogrio = require("pyogrio", f"reading the vector file {path}")
        chosen = _layer_of(path, layer, pyogrio)
        fid = _fid_asked(path, chosen, columns, pyogrio)
        try:
            frame = geopandas.read_file(path, engine="pyogrio", layer=chosen, fid_as_index=fid is not None)
        except Exception as err:
            raise ValueError(f"cannot read vector file {path}: {err}") from err
        if fid is not None:
            # The ids become a column; the rows keep their positions as the index, as without them.
            ids = frame.index.to_numpy()
            frame = frame.reset_index(drop=True)
            frame[fid] = ids
        return _from_frame(frame)
    if layer is not None:
        raise ValueError(f"layer={layer!r} chooses a layer of a vector file, but the vectors are a "
                         f"{type(vectors).__name__}")
    module = type(vectors).__module__ or ""
    if module.startswith("geopandas"):
        if hasattr(vectors, "geometry") and hasattr(vectors, "columns"):
            return _from_frame(vectors)
        if type(vectors).__name__ == "GeoSeries":
            table = _from_items(list(vectors))
            table.crs, table.index = vectors.crs, vectors.index
            return table
    if isinstance(vectors, Mapping):
        if vectors.get("type") == "FeatureCollection":
            return _from_items(list(vectors.get("features") or []), _crs_of_collection(vectors))
        return _from_items([vectors])
    if hasattr(vectors, "__geo_interface__"):
        interface = vectors.__geo_interface__
        if interface.get("type") == "FeatureCollection":
            return _from_items(list(interface.get("features") or []), _crs_of_collection(interface))
        return _from_items([vectors])
    if isinstance(vectors, Iterable) and not isinstance(vectors, (bytes, str)):
        return _from_items(list(vectors))
    raise TypeError(f"vectors: cannot read {type(vectors).__name__} (a file path, a GeoDataFrame, "
                    f"shapely geometries or GeoJSON-like features are accepted)")


def check_geometries(table):
    """Refuse geometries that are no polygons, lines or points, or that mix them, naming the feature."""
    if not table.shapely or not len(table):
        return
    shapely = require("shapely", "checking geometries")
    geometries = table.geometries
    present = not_none(geometries)
    if not present.any():
        return
    kept = geometries[present]
    positions = np.flatnonzero(present)
    for where in np.flatnonzero(shapely.get_type_id(kept) == 7):
        parts = shapely.get_parts(kept[where])
        part_dims = {int(d) for d in shapely.get_dimensions(parts[~shapely.is_empty(parts)])}
        if len(part_dims) > 1:
            raise ValueError(f"vectors: feature {positions[where]} is a GeometryCollection mixing "
                             f"{', '.join(sorted({p.geom_type for p in parts}))}; only polygons, only "
                             f"lines or only points can be summarised")


def _row_label(table, position):
    label = table.index[position] if table.index is not None else position
    return label.item() if isinstance(label, np.generic) else label


def _repaired(geometry, shapely):
    try:
        fixed = shapely.make_valid(geometry, method="structure", keep_collapsed=False)
    except TypeError:  # shapely before 2.1 has only the default method
        fixed = shapely.make_valid(geometry)
    # A repair can leave lower-dimensional debris (a collapsed spike): keep the geometry's own kind.
    dimension = shapely.get_dimensions(geometry)
    if shapely.get_type_id(fixed) == 7:
        parts = [p for p in shapely.get_parts(fixed) if shapely.get_dimensions(p) == dimension]
        fixed = shapely.union_all(parts) if parts else shapely.GeometryCollection()
    return fixed


# How many invalid features a warning names, with the reason of each.
SHOWN_INVALID = 5


class Invalid(NamedTuple):
    """The invalid geometries among some features: their `rows` (sorted) and the reason GEOS
    gives for the first SHOWN_INVALID of them ({row: reason})."""

    rows: np.ndarray
    reasons: dict

    @classmethod
    def merged(cls, found):
        """One Invalid of the Invalids of disjoint sets of features."""
        rows = np.sort(np.concatenate([np.asarray(f.rows, dtype=np.int64) for f in found] or [np.zeros(0, np.int64)]))
        reasons = {row: reason for f in found for row, reason in f.reasons.items()}
        return cls(rows, {int(row): reasons[int(row)] for row in rows[:SHOWN_INVALID]})


def invalid_geometries(geometries, rows=None):
    """The Invalid of shapely `geometries` (None counts as valid), in terms of their input `rows`
    (default: their positions)."""
    shapely = require("shapely", "checking geometries")
    rows = np.arange(len(geometries)) if rows is None else np.asarray(rows, dtype=np.int64)
    present = not_none(geometries)
    where = np.flatnonzero(present)
    bad = where[~shapely.is_valid(geometries[present])] if len(where) else where
    order = np.argsort(rows[bad], kind="stable")
    shown = bad[order[:SHOWN_INVALID]]
    return Invalid(np.sort(rows[bad]), {int(rows[i]): shapely.is_valid_reason(geometries[i]) for i in shown})


def warn_invalid(table, invalid):
    """Warn once about the Invalid geometries of `table`, naming how many and which rows."""
    if not len(invalid.rows):
        return
    shown = [f"{_row_label(table, int(i))!r} ({invalid.reasons[int(i)]})" for i in invalid.rows[:SHOWN_INVALID]]
    more = f" and {len(invalid.rows) - SHOWN_INVALID} more" if len(invalid.rows) > SHOWN_INVALID else ""
    warn(f"{len(invalid.rows)} of {len(table)} features have invalid geometries, whose results may be wrong: "
         f"rows {', '.join(shown)}{more}; fix_invalid=True (--fix-invalid on the command line) "
         f"repairs them with shapely's make_valid", InvalidGeometryWarning)


def check_validity(table, fix):
    """Warn once about invalid geometries, naming how many and which rows; with `fix`, repair
    them with shapely's make_valid instead (the repaired geometries are the ones output)."""
    if not table.shapely or not len(table):
        return
    invalid = invalid_geometries(table.geometries)
    if not fix:
        warn_invalid(table, invalid)
    elif len(invalid.rows):
        shapely = require("shapely", "checking geometries")
        repaired = table.geometries.copy()
        repaired[invalid.rows] = [_repaired(table.geometries[i], shapely) for i in invalid.rows]
        table.geometries = repaired


def _bounds_text(bounds):
    return "(" + ", ".join(f"{v:.10g}" for v in bounds) + ")"


def _crs_label(crs):
    authority = crs.to_authority()
    return f"{crs.name} ({authority[0]}:{authority[1]})" if authority else crs.name


def check_crs_bounds(table, crs):
    """Refuse vectors whose coordinates cannot lie in their declared geographic CRS (metres read
    as degrees), which reprojection would turn into infinities."""
    if not crs.is_geographic or not table.shapely:
        return
    shapely = require("shapely", "checking coordinates")
    present = np.array([g is not None and not g.is_empty for g in table.geometries], dtype=bool)
    if not present.any():
        return
    bounds = shapely.total_bounds(table.geometries[present])
    # Longitudes of 0 to 360 are in use as well as -180 to 180, and a feature across the
    # antimeridian may reach beyond either; they are brought onto the rasters' turn later.
    if -360 <= bounds[0] and bounds[2] <= 360 and -90 <= bounds[1] and bounds[3] <= 90:
        return
    raise ValueError(f"the vectors cannot be in their declared coordinate reference system {_crs_label(crs)}: "
                     f"their bounds {_bounds_text(bounds)} lie outside its longitudes (-360 to 360) and "
                     f"latitudes (-90 to 90); if the declared system is wrong, give the right one with "
                     f"vectors_crs=... (--vectors-crs on the command line)")


def _first_failure(transformer, x, y):
    """Why PROJ gives no position for the vertex (x, y)."""
    pyproj = require("pyproj", "reprojecting the vectors")
    try:
        moved = transformer.transform(x, y, errcheck=True)
    except pyproj.exceptions.ProjError as err:
        return str(err).removeprefix("transform error: ")
    return f"PROJ gives ({moved[0]:.10g}, {moved[1]:.10g})"


def reproject(table, target_crs):
    """(geometries, failed, cause): the table's geometries transformed into `target_crs` (pyproj),
    feature by feature in effect, though in one transformation of all vertices. A feature with a
    vertex that PROJ cannot place (an infinite or NaN result, as at the edge of a projection's
    domain) is None among the geometries and True in `failed`; `cause` says why for the first
    such vertex, else it is None. Refuses vectors of which no feature can be placed: their
    declared CRS cannot be theirs."""
    pyproj = require("pyproj", "reprojecting the vectors")
    shapely = require("shapely", "reprojecting the vectors")
    if not table.shapely:
        geometries = np.empty(len(table), dtype=object)
        geometries[:] = [None if g is None else shapely.geometry.shape(g) for g in table.geometries]
        table.geometries, table.shapely = geometries, True
    transformer = pyproj.Transformer.from_crs(table.crs, target_crs, always_xy=True)
    failures: dict = {}

    def transform(xy):
        x, y = transformer.transform(xy[:, 0], xy[:, 1])
        if not (np.isfinite(x).all() and np.isfinite(y).all()):
            bad = ~(np.isfinite(x) & np.isfinite(y))
            first = int(np.flatnonzero(bad)[0])
            failures.update(bad=bad, vertex=(float(xy[first, 0]), float(xy[first, 1])))
        return np.column_stack([x, y])

    present = not_none(table.geometries)
    moved = table.geometries.copy()
    failed = np.zeros(len(table), dtype=bool)
    if not present.any():
        return moved, failed, None
    kept = table.geometries[present]
    moved[present] = shapely.transform(kept, transform)
    if not failures:
        return moved, failed, None
    # Vertices come in the order of their geometries, as many each as it has.
    owners = np.repeat(np.flatnonzero(present), shapely.get_num_coordinates(kept))
    failed[np.unique(owners[failures["bad"]])] = True
    x, y = failures["vertex"]
    cause = f"its vertex ({x:.10g}, {y:.10g}) has no position there: {_first_failure(transformer, x, y)}"
    if failed[present].all():
        source = pyproj.CRS.from_user_input(table.crs)
        raise ValueError(f"the vectors do not fit their declared coordinate reference system "
                         f"{_crs_label(source)}: no feature can be reprojected to {_crs_label(target_crs)} (the "
                         f"first: {cause}; their bounds are {_bounds_text(shapely.total_bounds(kept))}); if the "
                         f"declared system is wrong, give the right one with vectors_crs=... (--vectors-crs "
                         f"on the command line)")
    moved[failed] = None
    return moved, failed, cause


def _rows_text(table, rows, shown=5):
    labels = ", ".join(repr(_row_label(table, i)) for i in rows[:shown])
    return labels + (f" and {len(rows) - shown} more" if len(rows) > shown else "")


# ---- longitudes -------------------------------------------------------------------------------

def longitude_period(crs, extent, guess=False):
    """The period of the x axis: 360 for longitudes in degrees, else None.

    `crs` is the rasters' pyproj CRS (the vectors' when the rasters' is unknown). With none
    known (`guess`), a raster `extent` exactly one turn wide between latitudes -90 and 90 is
    taken to be a global grid of longitudes and latitudes."""
    if crs is not None:
        if not crs.is_geographic:
            return None
        axis = next((a for a in crs.axis_info if a.direction.lower() in ("east", "west")), None)
        return 360.0 if axis is not None and axis.unit_name.lower().startswith("degree") else None
    if guess and extent is not None:
        xmin, ymin, xmax, ymax = extent
        if abs((xmax - xmin) - 360.0) <= 1e-9 * 360.0 and -90.0 <= ymin and ymax <= 90.0:
            return 360.0
    return None


def _turn_of(extent, period):
    """(west, east) of the turn of longitudes the features are brought into: -180 to 180 or 0 to
    360, the first that holds the rasters' `extent`, else the rasters' own span with the gap
    beyond it shared out on both sides. For a raster that wraps once around the globe the turn's
    ends are its seam."""
    xmin, _, xmax, _ = extent
    for west in (-period / 2, 0.0):
        if west <= xmin and xmax <= west + period:
            return west, west + period
    east = xmax + (period - (xmax - xmin)) / 2
    return east - period, east


def _across_turns(geometry, west, period, first, last, shapely):
    """`geometry`, which spans the turns `first` to `last` after `west`, cut at their seams, each
    part moved into turn 0; the parts of a polygon are merged (they overlap only when it is wider
    than a turn)."""
    dimension = int(shapely.get_dimensions(geometry))
    _, ymin, _, ymax = shapely.bounds(geometry)
    parts = []
    for turn in range(first, last + 1):
        strip = shapely.box(west + turn * period, ymin - 1.0, west + (turn + 1) * period, ymax + 1.0)
        pieces = shapely.get_parts(shapely.intersection(geometry, strip))
        pieces = pieces[(shapely.get_dimensions(pieces) == dimension) & ~shapely.is_empty(pieces)]
        offset = np.array([-turn * period, 0.0])
        parts.extend(shapely.transform(pieces, lambda xy, offset=offset: xy + offset))
    if dimension == 2:
        return shapely.union_all(parts)
    return shapely.multilinestrings(parts) if dimension == 1 else shapely.multipoints(parts)


def wrap_longitudes(geometries, extent, period):
    """(geometries, moved, cut): the geometries with every feature that lies outside the rasters'
    turn of longitudes (`extent`: the rasters' (xmin, ymin, xmax, ymax)) moved by whole turns
    into it, a feature across a seam of turns cut there and each part moved. Features on the
    rasters or within their turn stay as they are. `moved` counts the moved features that now
    reach the rasters, `cut` those of them that were cut."""
    shapely = require("shapely", "matching the features' longitudes to the rasters'")
    present = not_none(geometries)
    if present.any():
        present[np.flatnonzero(present)[shapely.is_empty(geometries[present])]] = False
    if not present.any():
        return geometries, 0, 0
    positions = np.flatnonzero(present)
    bounds = shapely.bounds(geometries[present])
    low, high = bounds[:, 0], bounds[:, 2]
    west, east = _turn_of(extent, period)
    stay = ((low >= west) & (high <= east)) | ((low >= extent[0]) & (high <= extent[2]))
    if stay.all():
        return geometries, 0, 0
    first = np.floor((low - west) / period)
    last = np.maximum(np.ceil((high - west) / period) - 1, first)
    moved = geometries.copy()
    whole = ~stay & (first == last)
    for turn in np.unique(first[whole]):
        rows = positions[whole & (first == turn)]
        offset = np.array([-turn * period, 0.0])
        moved[rows] = shapely.transform(geometries[rows], lambda xy, offset=offset: xy + offset)
    cut = ~stay & (first < last)
    for where in np.flatnonzero(cut):
        moved[positions[where]] = _across_turns(geometries[positions[where]], west, period, int(first[where]),
                                                int(last[where]), shapely)
    changed = positions[~stay]
    now = shapely.bounds(moved[changed])
    reach = (now[:, 0] <= extent[2]) & (now[:, 2] >= extent[0])
    return moved, int(reach.sum()), int((reach & cut[~stay]).sum())


def place(table, raster_crs, extent):
    """(geometries, unplaced, notes): the table's geometries as the engine takes them, in
    `raster_crs` (a pyproj CRS, or None when the rasters do not know theirs) and in the
    rasters' longitudes; `unplaced` marks the features that could not be reprojected, whose
    results are missing; `notes` are the (warning category, message) pairs to tell the caller.

    Vectors without a CRS are taken to be in the rasters'. `extent` is that of all rasters (or
    None when they cannot say)."""
    geometries = table.geometries
    unplaced = np.zeros(len(table), dtype=bool)
    notes: list[tuple[type[ZonixWarning], str]] = []
    if not len(table):
        return geometries, unplaced, notes
    vector_crs = None
    if table.crs is None:
        if raster_crs is not None:
            notes.append((MissingCRSWarning, f"the vectors have no coordinate reference system: they are taken to "
                                             f"be in the rasters' ({_crs_label(raster_crs)}); say which it is with "
                                             f"vectors_crs=... (--vectors-crs on the command line)"))
    else:
        vector_crs = as_crs(table.crs)
        check_crs_bounds(table, vector_crs)
        if raster_crs is not None and not vector_crs.equals(raster_crs, ignore_axis_order=True):
            geometries, unplaced, cause = reproject(table, raster_crs)
            notes.append((ReprojectionWarning, f"the vectors ({vector_crs.name}) are reprojected to the rasters' "
                                               f"coordinate reference system ({raster_crs.name})"))
            if cause is not None:
                rows = np.flatnonzero(unplaced)
                notes.append((ReprojectionFailureWarning,
                              f"{len(rows)} of {len(table)} features cannot be reprojected from "
                              f"{_crs_label(vector_crs)} to {_crs_label(raster_crs)}, so their results are "
                              f"missing: rows {_rows_text(table, rows)}; the first of them: {cause}"))
    period = longitude_period(raster_crs if raster_crs is not None else vector_crs, extent,
                              guess=raster_crs is None and vector_crs is None)
    if period is not None and extent is not None and table.shapely:
        geometries, moved, cut = wrap_longitudes(geometries, extent, period)
        if moved:
            west, east = _turn_of(extent, period)
            across = f"; {cut} of them cross the rasters' seam at {east:g} and are cut there, both parts counted" \
                if cut else ""
            notes.append((LongitudeWarning, f"{moved} of {len(table)} features lie outside the rasters' longitudes "
                                            f"({extent[0]:g} to {extent[2]:g}) and are computed moved by whole "
                                            f"turns of {period:g} degrees onto them: the vectors and the rasters "
                                            f"count longitudes from different meridians (as -180 to 180 and 0 to "
                                            f"360){across}"))
    return geometries, unplaced, notes


# ---- points -----------------------------------------------------------------------------------

# How far inside its cell the square standing for a point lies, as a share of the cell's side:
# clear of any rounding of the cell's edges, and so close to them that its coverage, in single
# precision, is exactly 1.
_POINT_INSET = 2.0 ** -28


def point_rows(geometries, types=None):
    """Mask of the features that are points, multipoints or collections of points only;
    `types`: their shapely type ids, when known already."""
    shapely = require("shapely", "finding point features")
    types = shapely.get_type_id(geometries) if types is None else types
    # Only points, multipoints and collections may have no dimension (None has type -1).
    maybe = np.flatnonzero((types == 0) | (types == 4) | (types == 7))
    points = np.zeros(len(geometries), dtype=bool)
    if len(maybe):
        kept = geometries[maybe]
        points[maybe] = (shapely.get_dimensions(kept) == 0) & ~shapely.is_empty(kept)
    return points


def _cells_of(coords, grid):
    """(rows, cols, inside, (row count, column count)) of the cells holding the points `coords`
    on `grid` ((xmin, ymin, xmax, ymax), (dx, dy)). A point on a cell edge is in the cell below
    or right of it, on the grid's own bottom or right edge in its last row or column, as a line
    on that edge is. Edges are computed from the grid's origin and the cell's index, as the
    engine computes them: x = xmin + col * dx, y = ymax - row * dy."""
    (xmin, ymin, xmax, ymax), (dx, dy) = grid
    x, y = coords[:, 0], coords[:, 1]
    ncols, nrows = max(round((xmax - xmin) / dx), 1), max(round((ymax - ymin) / dy), 1)
    inside = (x >= xmin) & (x <= xmax) & (y >= ymin) & (y <= ymax)
    col = np.clip(np.floor((x - xmin) / dx), 0, ncols - 1)
    row = np.clip(np.floor((ymax - y) / dy), 0, nrows - 1)
    # The quotient may round across an edge: one step back or on settles it.
    col = np.where((col > 0) & (x < xmin + col * dx), col - 1, col)
    col = np.where((col + 1 < ncols) & (x >= xmin + (col + 1) * dx), col + 1, col)
    row = np.where((row > 0) & (y > ymax - row * dy), row - 1, row)
    row = np.where((row + 1 < nrows) & (y <= ymax - (row + 1) * dy), row + 1, row)
    return row.astype(np.int64), col.astype(np.int64), inside, (nrows, ncols)


def point_cells(geometries, grid, describe=None):
    """For every point feature among `geometries` (all of them points), the cells holding its
    points on `grid` as the engine covers them: one square a hair inside each distinct cell,
    whose coverage is exactly 1, as a MultiPolygon; None for a feature with no point on the
    grid. Refuses a point that is not finite."""
    shapely = require("shapely", "placing point features")
    (xmin, ymin, xmax, ymax), (dx, dy) = grid
    coords, owners = shapely.get_coordinates(geometries, return_index=True)
    finite = np.isfinite(coords).all(axis=1)
    if not finite.all():
        where = int(np.flatnonzero(~finite)[0])
        label = describe(int(owners[where])) if describe else f"feature {int(owners[where])}"
        raise ValueError(f"vectors: {label} has the point ({coords[where, 0]:g}, {coords[where, 1]:g}), "
                         f"which is not finite")
    row, col, inside, (nrows, ncols) = _cells_of(coords, grid)
    cells = np.unique(np.column_stack([owners, row, col])[inside], axis=0)
    owner, row, col = cells[:, 0], cells[:, 1], cells[:, 2]
    left, top = xmin + col * dx, ymax - row * dy
    right = np.where(col + 1 < ncols, xmin + (col + 1) * dx, xmax)
    bottom = np.where(row + 1 < nrows, ymax - (row + 1) * dy, ymin)
    mx, my = (right - left) * _POINT_INSET, (top - bottom) * _POINT_INSET
    squares = shapely.box(left + mx, bottom + my, right - mx, top - my)
    result = np.full(len(geometries), None, dtype=object)
    if len(squares):
        unique_owners = np.unique(owner)
        groups = shapely.multipolygons(squares, indices=np.searchsorted(unique_owners, owner))
        result[unique_owners] = groups
    return result


def geometry_payloads(table, geometries):
    """What the engine parses for every feature: WKB bytes, or GeoJSON text without shapely.

    A missing or empty geometry is None: the engine writes the results of a feature without
    cells for it."""
    if table.shapely:
        shapely = require("shapely", "encoding geometries")
        payloads = np.full(len(geometries), None, dtype=object)
        present = not_none(geometries)
        if present.any():
            kept = geometries[present]
            present[np.flatnonzero(present)[shapely.is_empty(kept)]] = False
        if present.any():
            payloads[present] = shapely.to_wkb(geometries[present], output_dimension=2)
        return payloads
    return [None if g is None or not g.get("coordinates", g.get("geometries"))
            else json.dumps(g) for g in geometries]


class Payloads:
    """What the engine parses for every feature, on the grid of one pass: geometry_payloads, but
    for the polygons without holes, which go by their shells' coordinates instead, and with every
    point feature turned into the cells that hold its points on that grid, which differs from
    pass to pass. The engine builds those polygons without decoding, from the coordinates the
    WKB would carry; a shell that is not closed or not finite keeps its WKB, which the engine
    judges as it always did.

    The shells of all those polygons are found once, in one pass (`shells`, with feature i's at
    rows starts[i]:starts[i + 1]), so that the engine makes them without calling Python; the
    payloads of the other features (`wanted`) are made a slice at a time (`slice`), as the engine
    asks for them."""

    def __init__(self, table, geometries, describe):
        self.table = table
        self.geometries = geometries
        self.describe = describe
        count = len(geometries)
        self.points = np.zeros(count, dtype=bool)
        self.starts = np.zeros(count + 1, dtype=np.int64)
        self.shells = np.zeros((0, 2))
        self.others = geometries  # the features given as geometry_payloads, None for the rest
        self.wanted = np.ones(count, dtype=bool)
        if not table.shapely or not count:
            return
        shapely = require("shapely", "encoding geometries")
        types = shapely.get_type_id(geometries)  # -1 for None
        self.points = point_rows(geometries, types)
        self.wanted = types >= 0
        rows = np.flatnonzero(types == 3)
        # Taking every feature, the common case, copies no array of objects.
        polygons = geometries if len(rows) == count else geometries[rows]
        counts = shapely.get_num_coordinates(polygons)
        # An empty polygon has no coordinates.
        simple = (shapely.get_num_interior_rings(polygons) == 0) & (counts > 0)
        if not simple.all():
            rows, polygons, counts = rows[simple], polygons[simple], counts[simple]
        if not len(rows):
            return
        shells = shapely.get_coordinates(polygons)
        ends = np.cumsum(counts)
        begins = ends - counts
        first, last = shells[begins], shells[ends - 1]
        fit = (counts >= 4) & (first[:, 0] == last[:, 0]) & (first[:, 1] == last[:, 1])
        if not np.isfinite(shells).all():
            fit &= np.logical_and.reduceat(np.isfinite(shells[:, 0]) & np.isfinite(shells[:, 1]), begins)
        if not fit.all():
            shells = shells[np.repeat(fit, counts)]
            rows, counts = rows[fit], counts[fit]
        lengths = np.zeros(count, dtype=np.int64)
        lengths[rows] = counts
        self.starts[1:] = np.cumsum(lengths)
        self.shells = shells
        if len(rows) == count:
            self.others = np.full(count, None, dtype=object)
        else:
            self.others = geometries.copy()
            self.others[rows] = None
        self.wanted[rows] = False

    def __len__(self):
        return len(self.geometries)

    def slice(self, start, stop):
        """The payloads of the features from `start` to `stop` but those given by their shells
        (None there), as the engine's PayloadFeatureSource takes them."""
        return geometry_payloads(self.table, self.others[start:stop])

    def on(self, grid):
        """The payloads for a pass on `grid` ((xmin, ymin, xmax, ymax), (dx, dy)), or None when the
        grid is not known (the engine then refuses the points itself): a sequence whose slices
        are those of `slice`."""
        rows = np.flatnonzero(self.points)
        if not len(rows) or grid is None:
            return PassPayloads(self, rows[:0], [])
        shapely = require("shapely", "encoding geometries")
        cells = point_cells(self.geometries[rows], grid, lambda i: self.describe(int(rows[i])))
        found = np.array([c is not None for c in cells], dtype=bool)
        replaced = np.full(len(rows), None, dtype=object)
        if found.any():
            replaced[found] = shapely.to_wkb(cells[found], output_dimension=2)
        return PassPayloads(self, rows, replaced)


class PassPayloads:
    """The payloads of one pass (Payloads.on): those of the features, but at the sorted `rows`,
    whose payloads are `replaced` (one each)."""

    def __init__(self, payloads, rows, replaced):
        self.payloads = payloads
        self.rows = rows
        self.replaced = replaced
        self.shells, self.starts, self.wanted = payloads.shells, payloads.starts, payloads.wanted

    def __len__(self):
        return len(self.payloads)

    def __getitem__(self, rows):
        start, stop, step = rows.indices(len(self))
        if step != 1:
            raise ValueError("payloads are sliced in order, a run of features at a time")
        # The first slices are short and each twice the one before, so that the engine's threads
        # start soon; the engine asks again from where a slice ends.
        stop = min(stop, start + max(start, FIRST_PAYLOADS))
        chunk = self.payloads.slice(start, stop)
        first, last = np.searchsorted(self.rows, [start, stop])
        if first < last:  # points come only with shapely, whose slices are arrays
            chunk[self.rows[first:last] - start] = self.replaced[first:last]
        return chunk


class FeatureSource(_zonix.PayloadFeatureSource):
    """The input features in input order, made in the engine from their `payloads` (PassPayloads,
    or a sequence of payloads); `position` tells which one the engine holds."""

    def __init__(self, payloads):
        shells = [getattr(payloads, name, None) for name in ("shells", "starts", "wanted")]
        _zonix.PayloadFeatureSource.__init__(self, payloads, ROW_FIELD, PAYLOAD_CHUNK, *shells)
