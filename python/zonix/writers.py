"""The engine's output features gathered into columns, and those columns as tables and files."""

import json
import math
import os
import warnings
from pathlib import Path

import numpy as np

import _zonix

from ._optional import require
from .vectors import ROW_FIELD, VectorTable, not_none

OUTPUT_KINDS = ("pandas", "geopandas", "geojson", "xarray")
FILE_SUFFIXES = (".csv", ".parquet", ".gpkg", ".geojson")
# Files that always hold the geometry (Parquet as GeoParquet).
GEOMETRY_SUFFIXES = (".gpkg", ".geojson", ".parquet")


class TableWriter(_zonix.ColumnWriter):
    """Collects every output feature into one list per result field, at its input position
    (`columns`); `on_row(n)` is told of the features written since it was last told, at most ten
    times a second and at finish(), when given."""

    def __init__(self, names, count, on_row=None):
        _zonix.ColumnWriter.__init__(self, names, ROW_FIELD, count, on_row)


def check_output(output, kinds=OUTPUT_KINDS):
    """Refuse an output that names no known kind and no file of a known format, before any work."""
    if isinstance(output, str) and output in kinds:
        return
    if isinstance(output, (str, os.PathLike)):
        suffix = Path(output).suffix.lower()
        if suffix not in FILE_SUFFIXES:
            files = f"a file path ending in {', '.join(FILE_SUFFIXES)}"
            raise ValueError(f"output {os.fspath(output)!r}: give "
                             + (f"one of {', '.join(kinds)}, or {files}" if kinds else files))
        parent = Path(output).parent
        if not parent.is_dir():
            raise FileNotFoundError(f"output directory not found: {parent}")
        return
    raise TypeError(f"output must be a str or a path, got {type(output).__name__}")


class ColumnArray:
    """One column of results, one value per feature, as a NumPy array: `data` is float64 (NaN
    where a value is missing), int64 or uint64 when every value there is a number of that kind,
    else an object array (None where a value is missing); `missing` marks the features without a
    value (None: every feature has one).

    Columns made from the parts of a list (`of` of each, then `joined`) are those made from the
    whole list: a column of both integers and floats holds floats, and one that also holds lists
    or text holds objects."""

    __slots__ = ("data", "missing")

    def __init__(self, data, missing=None):
        self.data = data
        self.missing = missing if missing is not None and missing.any() else None

    def __len__(self):
        return len(self.data)

    @classmethod
    def of(cls, values):
        """The column of a list of result values (floats, ints, str, arrays, dicts or None)."""
        count = len(values)
        kinds = set(map(type, values))
        missing = None
        if type(None) in kinds:
            kinds.discard(type(None))
            missing = np.fromiter((v is None for v in values), dtype=bool, count=count)
        if kinds == {int}:
            filled = values if missing is None else [0 if v is None else v for v in values]
            try:
                return cls(np.array(filled, dtype=np.int64), missing)
            except OverflowError:
                # Beyond the largest int64, as a uint64 raster's values are.
                if min(filled) >= 0 and max(filled) < 2**64:
                    return cls(np.array(filled, dtype=np.uint64), missing)
        elif kinds <= {int, float}:
            return cls(np.array(values, dtype=np.float64), missing)  # None reads as NaN
        data = np.empty(count, dtype=object)
        data[:] = values
        return cls(data, missing)

    @classmethod
    def joined(cls, parts):
        """The parts one after the other, of the kind the whole list of their values would give."""
        if not parts:
            return cls.of([])
        kinds = {part.data.dtype.kind for part in parts if part.missing is None or not part.missing.all()}
        if "O" in kinds:
            kind = object
        elif kinds == {"i"}:
            kind = np.int64
        elif kinds <= {"i", "u"}:
            # Unsigned where one part is beyond int64, unless another holds negative values.
            signed = [part.data for part in parts if part.data.dtype.kind == "i" and len(part)]
            kind = np.uint64 if all(data.min() >= 0 for data in signed) else object
        else:
            kind = np.float64
        data = np.concatenate([part.typed(kind) for part in parts])
        missing = None
        if any(part.missing is not None for part in parts):
            missing = np.concatenate([np.zeros(len(part), dtype=bool) if part.missing is None else part.missing
                                      for part in parts])
        return cls(data, missing)

    def typed(self, kind):
        """`data` as `kind` (float64 with NaN, an integer type, or object with None where missing)."""
        data = self.data
        if data.dtype == kind:
            return data
        if kind is object:
            data = data.astype(object)
            if self.missing is not None:
                data[self.missing] = None
            return data
        if self.missing is not None and self.missing.all():
            return np.full(len(data), np.nan if kind is np.float64 else 0, dtype=kind)
        data = data.astype(kind)
        if kind is np.float64 and self.missing is not None:
            data[self.missing] = np.nan
        return data

    def placed(self, rows):
        """The values in the order that puts value i at row rows[i] (every row once)."""
        data = np.empty_like(self.data)
        data[rows] = self.data
        missing = None
        if self.missing is not None:
            missing = np.empty(len(rows), dtype=bool)
            missing[rows] = self.missing
        return ColumnArray(data, missing)

    def without(self, rows):
        """The column with no value at `rows` (a mask or positions)."""
        missing = np.zeros(len(self.data), dtype=bool) if self.missing is None else self.missing.copy()
        missing[rows] = True
        data = self.data.copy()
        if data.dtype.kind in "fO":
            data[rows] = np.nan if data.dtype.kind == "f" else None
        return ColumnArray(data, missing)

    def tolist(self):
        """The values as Python values, None where missing."""
        values = self.data.tolist()
        if self.missing is not None and self.data.dtype.kind != "O":
            for row in np.flatnonzero(self.missing).tolist():
                values[row] = None
        return values

    def as_text(self):
        """The values as a text output writes them: single precision ones by their shortest decimal."""
        data = self.data
        if data.dtype.kind == "f":
            return ColumnArray(decimal(data), self.missing)
        if data.dtype.kind == "O":
            out = np.empty(len(data), dtype=object)
            out[:] = [decimal(v) for v in data]
            return ColumnArray(out, self.missing)
        return self


def result_column(column, nullable=None):
    """One result column (a ColumnArray) as a table column: numbers as a numeric array (a missing
    value is NaN, or <NA> in pandas' nullable integers), lists as an object array of arrays.
    `nullable` "int": nullable integers throughout; "uint": nullable unsigned 64-bit integers
    throughout; "any": nullable integers when the values are integers (unsigned when one is beyond
    the largest int64)."""
    data = column.data
    if data.dtype.kind == "O":
        return data
    missing = column.missing
    count = len(data)
    present = count if missing is None else count - int(missing.sum())
    integers = data.dtype.kind in "iu" or present == 0
    if nullable == "uint" or nullable == "int" or (present and integers and (nullable or present < count)):
        pd = require("pandas", "a table output")
        mask = np.zeros(count, dtype=bool) if missing is None else missing
        kind = np.uint64 if nullable == "uint" or data.dtype.kind == "u" else np.int64
        if data.dtype.kind == "f" and present:
            # Floats where integers are expected: pandas says whether they are whole.
            return pd.array(column.tolist(), dtype="UInt64" if kind is np.uint64 else "Int64")
        return pd.arrays.IntegerArray(np.where(mask, 0, data).astype(kind), mask)
    if present < count:
        return column.typed(np.float64)
    return data


def decimal(value):
    """The double nearest the shortest decimal that reads back as the same float32: a result of
    single precision as it is written in text (0.0576, not 0.0575999990105629)."""
    if isinstance(value, np.ndarray):
        if value.dtype.kind != "f":
            return value
        single = value.astype(np.float32)
        # NumPy writes every float32 by its shortest decimal, as str() writes one; infinities
        # and NaN read back as themselves.
        return single.astype(str).astype(np.float64)
    if isinstance(value, dict):
        return {key: decimal(v) for key, v in value.items()}
    if isinstance(value, float) and math.isfinite(value):
        return float(str(np.float32(value)))
    return value


class Result:
    """What one call produced: the input table, the result columns ({name: ColumnArray}) and what
    to carry along.

    `precision` says which columns hold results of single precision; `nullable` which columns may
    lack a value and hold integers (the `nullable` of result_column). `steps` maps the columns of
    one step of a raster with a further dimension to (family, dimension, step), and `dims` gives
    each dimension's coordinate values."""

    def __init__(self, table, geometries, names, columns, include_cols, precision=None, nullable=None, steps=None,
                 dims=None):
        self.table = table
        self.geometries = geometries  # the input geometries, in the input CRS
        self.names = names
        self.columns = columns
        self.include_cols = include_cols
        self.precision = precision or {}
        self.nullable = dict(nullable or {})
        self.steps = dict(steps or {})
        self.dims = dict(dims or {})
        self.fields = {}  # the engine's own fields, by internal name, when they are kept

    def _families(self):
        """{family: {step: column name}} of the columns with steps, and the names of the others,
        in the order of the columns."""
        families: dict[str, dict[int, str]] = {}
        plain = []
        for name in self.names:
            if name in self.steps:
                family, _, step = self.steps[name]
                families.setdefault(family, {})[step] = name
            else:
                plain.append(name)
        return families, plain

    def long(self):
        """The Result as a table of one row per feature and step (feature by feature, steps in
        order): a column of the dimension's coordinate after the included columns, one column
        per family of step columns, and the other results repeated on every step."""
        (dim, coords), = self.dims.items()
        count, steps = len(self.table), len(coords)
        rows = np.repeat(np.arange(count), steps)
        families, plain = self._families()
        if dim in self.include_cols or dim in families or dim in plain:
            raise ValueError(f"long=True: the column of the dimension, {dim!r}, would take the name of another column")
        columns, names, precision, nullable = {}, [], {}, {}
        for family, by_step in families.items():
            parts = [self.columns.get(by_step.get(s, ""), None) for s in range(steps)]
            values: ColumnArray
            if all(part is not None and part.data.dtype.kind == "f" for part in parts):
                # Results of every step as floats (the swept ones): laid out feature by feature at once.
                missing = None
                if any(part.missing is not None for part in parts):
                    missing = np.stack([np.zeros(count, dtype=bool) if part.missing is None else part.missing
                                        for part in parts], axis=1).ravel()
                values = ColumnArray(np.stack([part.data for part in parts], axis=1).ravel(), missing)
            else:
                listed: list = [None] * (count * steps)
                for step, name in by_step.items():
                    for feature, value in enumerate(self.columns[name].tolist()):
                        listed[feature * steps + step] = value
                values = ColumnArray.of(listed)
            first = next(iter(by_step.values()))
            columns[family], precision[family] = values, self.precision.get(first)
            if first in self.nullable:
                nullable[family] = self.nullable[first]
            names.append(family)
        for name in plain:
            column = self.columns[name]
            columns[name] = ColumnArray(column.data[rows], None if column.missing is None else column.missing[rows])
            precision[name] = self.precision.get(name)
            if name in self.nullable:
                nullable[name] = self.nullable[name]
            names.append(name)
        carried = {}
        for name in self.include_cols:
            included = self.table.column(name)
            if hasattr(included, "iloc"):
                carried[name] = included.iloc[rows].array
            else:
                listed = list(included)
                carried[name] = [listed[i] for i in rows]
        carried[dim] = np.tile(coords, count)
        index = None if self.table.index is None else self.table.index[rows]
        given = np.empty(len(self.geometries), dtype=object)
        given[:] = list(self.geometries)
        geometries = given[rows]
        table = VectorTable(geometries, carried, self.table.crs, index, self.table.shapely)
        return Result(table, geometries, names, columns, (*self.include_cols, dim), precision=precision,
                      nullable=nullable)

    def dataset(self, include_geom):
        """The results as an xarray Dataset: one variable per statistic, of dimensions (feature,
        <dimension>) for the stats of a raster with one, (feature,) for the others; the feature
        coordinate holds the first included column (else the input index), the other included
        columns are coordinates along it."""
        xarray = require("xarray", 'output="xarray"')
        count = len(self.table)
        if self.include_cols:
            feature = _plain_array(self.table.column(self.include_cols[0]))
        elif self.table.index is not None:
            feature = np.asarray(self.table.index)
        else:
            feature = np.arange(count)
        coords: dict = {"feature": feature}
        for name in self.include_cols[1:]:
            coords[name] = ("feature", _plain_array(self.table.column(name)))
        if include_geom:
            coords["geometry"] = ("feature", self.shapely_geometries())
        coords.update(self.dims)
        families, plain = self._families()
        variables: dict[str, tuple] = {}
        for family, by_step in families.items():
            dim = self.steps[next(iter(by_step.values()))][1]
            steps = len(self.dims[dim])
            columns = [_variable(self.columns[by_step[s]], self.nullable.get(by_step[s])) if s in by_step
                       else np.full(count, np.nan) for s in range(steps)]
            variables[family] = (("feature", dim), _stacked(columns))
        for name in plain:
            variables[name] = ("feature", _variable(self.columns[name], self.nullable.get(name)))
        return xarray.Dataset(variables, coords=coords)

    def values(self, name, as_text):
        """The ColumnArray of a result column; `as_text`: single precision ones as they are written."""
        values = self.columns[name]
        if as_text and self.precision.get(name) == "single":
            return values.as_text()
        return values

    def frame(self, include_geom, as_text=False):
        pd = require("pandas", "a table output")
        data = {}
        for name in self.include_cols:
            column = self.table.column(name)
            data[name] = column.array if hasattr(column, "array") else column
        for name in self.names:
            data[name] = result_column(self.values(name, as_text), self.nullable.get(name))
        if include_geom:
            data["geometry"] = self.geometries
        index = self.table.index if self.table.index is not None else None
        return pd.DataFrame(data, index=index)

    def shapely_geometries(self):
        if self.table.shapely:
            return self.geometries
        shapely = require("shapely", "a geometry output")
        geometries = np.empty(len(self.geometries), dtype=object)
        geometries[:] = [None if g is None else shapely.geometry.shape(g) for g in self.geometries]
        return geometries

    def geoframe(self, as_text=False):
        geopandas = require("geopandas", 'output="geopandas"')
        frame = self.frame(include_geom=False, as_text=as_text)
        return geopandas.GeoDataFrame(frame, geometry=geopandas.GeoSeries(self.shapely_geometries(),
                                                                          index=frame.index),
                                      crs=self.table.crs)

    def features(self):
        """The results as GeoJSON-like feature dicts, with plain Python values."""
        if self.table.shapely:
            shapely = require("shapely", "a GeoJSON output")
            mappings = [None if g is None else shapely.geometry.mapping(g) for g in self.geometries]
        else:
            mappings = list(self.geometries)
        carried = {name: self.table.column(name) for name in self.include_cols}
        carried = {name: list(c.array) if hasattr(c, "array") else list(c) for name, c in carried.items()}
        results = {name: self.values(name, as_text=True).tolist() for name in self.names}
        features = []
        for i, geometry in enumerate(mappings):
            properties = {name: _plain(carried[name][i]) for name in self.include_cols}
            for name in self.names:
                properties[name] = _plain(results[name][i])
            features.append({"type": "Feature", "geometry": geometry, "properties": properties})
        # JSON has no NaN: a missing value is null.
        return _json_safe(features)


def _label(key):
    """A class's key in JSON, which names members by text: whole numbers without ".0"."""
    if isinstance(key, float) and key.is_integer():
        return str(int(key))
    return str(key)


def _plain(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, dict):
        return {_label(key): _plain(v) for key, v in value.items()}
    if isinstance(value, np.generic):
        return value.item()
    if value is not None and type(value).__name__ in ("NAType", "NaTType"):
        return None
    return value


def _json_safe(value):
    # JSON has no NaN or infinity: a missing value is null.
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    return value


def _as_json(value):
    if isinstance(value, np.ndarray):
        return json.dumps(_json_safe(value.tolist()))
    if isinstance(value, dict):
        return json.dumps(_json_safe(_plain(value)))
    return value


def _lists_as_text(frame, names, lists=True):
    """List results (unless not `lists`) and class maps as JSON text."""
    for name in names:
        if frame[name].dtype == object:
            frame[name] = [_as_json(v) if lists or isinstance(v, dict) else v for v in frame[name]]
    return frame


def _signed_integers(frame, names):
    # GeoPackage integers are signed 64-bit: an unsigned column holding a larger value (the range
    # of an int64 raster) is written as decimal text, which keeps it exact.
    for name in names:
        column = frame[name]
        if str(column.dtype) == "UInt64" and (column.dropna() >= 2**63).any():
            frame[name] = np.array([None if v is None or v is column.dtype.na_value else str(v)
                                    for v in column.tolist()], dtype=object)
    return frame


def _crs_member(crs):
    if crs is None:
        return None
    pyproj = require("pyproj", "writing the CRS of a GeoJSON file")
    authority = pyproj.CRS.from_user_input(crs).to_authority()
    if authority is None or authority == ("EPSG", "4326"):
        return None
    return {"type": "name", "properties": {"name": f"urn:ogc:def:crs:{authority[0]}::{authority[1]}"}}


def geometry_text(result):
    """The input geometries as WKT (GeoJSON text when shapely is not installed)."""
    if result.table.shapely:
        shapely = require("shapely", "a geometry column")
        present = not_none(result.geometries)
        text = np.full(len(result.geometries), None, dtype=object)
        if present.any():
            text[present] = shapely.to_wkt(result.geometries[present])
        return text
    return [None if g is None else json.dumps(g) for g in result.geometries]


def write_csv(result, target, include_geom):
    """CSV text to a path or an open text stream; lists are JSON arrays, geometry is WKT, a
    missing value is an empty field."""
    frame = _lists_as_text(result.frame(include_geom=False, as_text=True), result.names)
    if include_geom:
        frame["geometry"] = geometry_text(result)
    frame.to_csv(target, index=False)


def write_file(result, path, include_geom):
    """Write the result to `path`, in the format its suffix names. Returns the path."""
    suffix = Path(path).suffix.lower()
    if suffix == ".csv":
        write_csv(result, path, include_geom)
    elif suffix == ".parquet":
        # GeoParquet, as geopandas writes it: the geometry with its CRS in the file's metadata. Lists
        # are Parquet lists; class maps, whose keys may be numbers or names, JSON text.
        require("pyarrow", "writing Parquet")
        _lists_as_text(result.geoframe(), result.names, lists=False).to_parquet(path, index=False)
    elif suffix == ".gpkg":
        # GeoPackage fields hold no lists: list results are stored as JSON arrays in text.
        require("pyogrio", "writing GeoPackage")
        frame = _signed_integers(_lists_as_text(result.geoframe(as_text=True), result.names), result.names)
        with warnings.catch_warnings():
            # Features without a CRS are written without one; saying so adds nothing.
            warnings.filterwarnings("ignore", message="'crs' was not provided")
            frame.to_file(path, layer=Path(path).stem, driver="GPKG", engine="pyogrio", promote_to_multi=False)
    else:
        collection = {"type": "FeatureCollection"}
        crs = _crs_member(result.table.crs)
        if crs is not None:
            collection["crs"] = crs
        collection["features"] = result.features()
        with open(path, "w", encoding="utf-8") as stream:
            json.dump(collection, stream, default=str, allow_nan=False)
    return path


def _plain_array(column):
    """An included column as a NumPy array (nullable values as objects)."""
    values = column.array if hasattr(column, "array") else column
    return np.asarray(values, dtype=object if hasattr(values, "isna") and values.isna().any() else None)


def _variable(values, nullable):
    """A result column as the array of an xarray variable: numbers as numbers (integers that lack a
    value as floats with NaN), everything else as objects."""
    column = result_column(values, nullable)
    if hasattr(column, "isna") and hasattr(column, "to_numpy"):  # pandas' nullable integers
        if column.isna().any():
            return column.to_numpy(dtype=np.float64, na_value=np.nan)
        return column.to_numpy(dtype=np.uint64 if str(column.dtype) == "UInt64" else np.int64)
    return np.asarray(column)


def _stacked(columns):
    """Columns of one variable, one per step, as a (feature, step) array."""
    if any(c.dtype == object for c in columns):
        matrix = np.empty((len(columns[0]), len(columns)), dtype=object)
        for i, c in enumerate(columns):
            matrix[:, i] = list(c)
        return matrix
    return np.stack(columns, axis=1)


def build_output(result, output, include_geom, long=False):
    """The value `zonal_stats` returns for `output` (a file is written and its path returned);
    `long`: one row per feature and step (Result.long)."""
    if long:
        result = result.long()
    if output == "xarray":
        return result.dataset(include_geom)
    if output == "pandas":
        return result.frame(include_geom)
    if output == "geopandas":
        return result.geoframe()
    if output == "geojson":
        return result.features()
    return write_file(result, os.fspath(output), include_geom)
