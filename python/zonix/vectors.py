"""Vector inputs (files, GeoDataFrames, shapely geometries, GeoJSON-like mappings) as one table."""

import json
import math
import os
import warnings
from collections.abc import Iterable, Mapping

import numpy as np

import _zonix

from ._optional import optional, require
from .sources import check_exists

# Position of each feature in the input. The writer is handed result features with no index, so
# the position travels through the engine as a field: every result row lands on its own feature
# whatever order a strategy writes in.
ROW_FIELD = "__zonix_row"

_GEOMETRY_TYPES = {"Point", "MultiPoint", "LineString", "MultiLineString", "Polygon", "MultiPolygon",
                   "GeometryCollection"}


class InvalidGeometryWarning(UserWarning):
    """Some features have invalid geometries (self-intersecting rings, for example), whose
    results may be wrong; fix_invalid=True repairs them."""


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
    columns = frame.drop(columns=frame.geometry.name)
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
        properties = {}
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
        warnings.warn(f"vector file {path} has {len(layers)} layers ({listing}); reading the first, "
                      f"{layers[0]!r} (choose one with layer=..., or --layer on the command line)", stacklevel=4)
    return layers[0] if layers else None


def read_vectors(vectors, layer=None):
    """The VectorTable of the `vectors` argument of `zonal_stats` (`layer`: of a vector file)."""
    if isinstance(vectors, (str, os.PathLike)):
        path = check_exists(vectors, "vector")
        geopandas = require("geopandas", f"reading the vector file {path}")
        pyogrio = require("pyogrio", f"reading the vector file {path}")
        chosen = _layer_of(path, layer, pyogrio)
        try:
            frame = geopandas.read_file(path, engine="pyogrio", layer=chosen)
        except Exception as err:
            raise ValueError(f"cannot read vector file {path}: {err}") from err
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
    """Refuse geometries that have neither area nor length, naming the feature."""
    if not table.shapely or not len(table):
        return
    shapely = require("shapely", "checking geometries")
    geometries = table.geometries
    present = np.array([g is not None for g in geometries])
    if not present.any():
        return
    kept = geometries[present]
    positions = np.flatnonzero(present)
    dims = shapely.get_dimensions(kept)
    for where in np.flatnonzero((dims == 0) & ~shapely.is_empty(kept)):
        raise ValueError(f"vectors: feature {positions[where]} is a {kept[where].geom_type}, which has no area "
                         f"or length; zonal statistics need polygons or lines")
    for where in np.flatnonzero(shapely.get_type_id(kept) == 7):
        parts = shapely.get_parts(kept[where])
        part_dims = {int(d) for d in shapely.get_dimensions(parts[~shapely.is_empty(parts)])}
        if 0 in part_dims or len(part_dims) > 1:
            raise ValueError(f"vectors: feature {positions[where]} is a GeometryCollection mixing "
                             f"{', '.join(sorted({p.geom_type for p in parts}))}; only polygons or only "
                             f"lines can be summarised")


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


def check_validity(table, fix):
    """Warn once about invalid geometries, naming how many and which rows; with `fix`, repair
    them with shapely's make_valid instead (the repaired geometries are the ones output)."""
    if not table.shapely or not len(table):
        return
    shapely = require("shapely", "checking geometries")
    geometries = table.geometries
    present = np.array([g is not None for g in geometries], dtype=bool)
    positions = np.flatnonzero(present)
    invalid = positions[~shapely.is_valid(geometries[present])] if present.any() else positions
    if not len(invalid):
        return
    if fix:
        repaired = geometries.copy()
        repaired[invalid] = [_repaired(geometries[i], shapely) for i in invalid]
        table.geometries = repaired
        return
    shown = [f"{_row_label(table, i)!r} ({shapely.is_valid_reason(geometries[i])})" for i in invalid[:5]]
    more = f" and {len(invalid) - 5} more" if len(invalid) > 5 else ""
    warnings.warn(f"{len(invalid)} of {len(table)} features have invalid geometries, whose results may be wrong: "
                  f"rows {', '.join(shown)}{more}; fix_invalid=True (--fix-invalid on the command line) "
                  f"repairs them with shapely's make_valid", InvalidGeometryWarning, stacklevel=4)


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
    # Longitudes of 0 to 360 are in use as well as -180 to 180.
    if -180 <= bounds[0] and bounds[2] <= 360 and -90 <= bounds[1] and bounds[3] <= 90:
        return
    raise ValueError(f"the vectors cannot be in their declared coordinate reference system {_crs_label(crs)}: "
                     f"their bounds {_bounds_text(bounds)} lie outside its longitudes (-180 to 180) and "
                     f"latitudes (-90 to 90); if the declared system is wrong, give the right one with "
                     f"vectors_crs=... (--vectors-crs on the command line)")


def reproject(table, target_crs):
    """Transform the table's geometries into `target_crs` (pyproj), in place."""
    pyproj = require("pyproj", "reprojecting the vectors")
    shapely = require("shapely", "reprojecting the vectors")
    if not table.shapely:
        geometries = np.empty(len(table), dtype=object)
        geometries[:] = [None if g is None else shapely.geometry.shape(g) for g in table.geometries]
        table.geometries, table.shapely = geometries, True
    transformer = pyproj.Transformer.from_crs(table.crs, target_crs, always_xy=True)

    def transform(xy):
        x, y = transformer.transform(xy[:, 0], xy[:, 1])
        return np.column_stack([x, y])

    present = np.array([g is not None for g in table.geometries], dtype=bool)
    moved = table.geometries.copy()
    if present.any():
        moved[present] = shapely.transform(table.geometries[present], transform)
        present &= ~shapely.is_empty(moved)
        bounds = shapely.total_bounds(moved[present]) if present.any() else (0.0,) * 4
        if not all(math.isfinite(v) for v in bounds):
            source = pyproj.CRS.from_user_input(table.crs)
            raise ValueError(f"the vectors do not fit their declared coordinate reference system "
                             f"{_crs_label(source)}: their bounds {_bounds_text(shapely.total_bounds(table.geometries[present]))} "
                             f"reproject to {_bounds_text(bounds)} in {_crs_label(target_crs)}; if the declared "
                             f"system is wrong, give the right one with vectors_crs=... (--vectors-crs on the "
                             f"command line)")
    return moved


def geometry_payloads(table, geometries, placeholder):
    """What the engine parses for every feature: WKB bytes, or GeoJSON text without shapely.

    A missing or empty geometry covers no cell; it is given `placeholder`, a geometry that lies
    outside every raster, so that the engine writes its results for an empty feature."""
    if table.shapely:
        shapely = require("shapely", "encoding geometries")
        payloads = np.full(len(geometries), placeholder, dtype=object)
        present = np.array([g is not None for g in geometries], dtype=bool)
        if present.any():
            kept = geometries[present]
            present[np.flatnonzero(present)[shapely.is_empty(kept)]] = False
        if present.any():
            payloads[present] = shapely.to_wkb(geometries[present], output_dimension=2)
        return payloads
    return [placeholder if g is None or not g.get("coordinates", g.get("geometries"))
            else json.dumps(g) for g in geometries]


class FeatureSource(_zonix.PayloadFeatureSource):
    """The input features in input order, made in the engine from their payloads; `position`
    tells which one the engine holds."""

    def __init__(self, payloads):
        _zonix.PayloadFeatureSource.__init__(self, payloads, ROW_FIELD)
