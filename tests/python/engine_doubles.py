"""Python stand-ins for the engine's abstract classes, shared by the tests.

A raster over a NumPy array, a feature over a dict, a feature source over a list and a writer that
keeps plain copies of what it is given. A plain module without pytest, so that bench/end_to_end.py
can import it as well.
"""

import numpy as np

import _zonix


class ArraySource(_zonix.RasterSource):
    """Serves windows of `data` (rows from the top); records every window and every extent call.

    Without `extent` the grid starts at (0, 0) with cells of `res` (1 x 1 when not given); with
    `extent` and no `res`, the shape of `data` divides the extent into cells.
    """

    def __init__(self, data, extent=None, nodata=None, *, res=None, name="r"):
        super().__init__()
        self.data = data
        ny, nx = np.shape(data)[:2]
        if extent is None:
            res = (1.0, 1.0) if res is None else res
            extent = (0.0, 0.0, nx * res[0], ny * res[1])
        elif res is None:
            res = ((extent[2] - extent[0]) / nx, (extent[3] - extent[1]) / ny)
        self._extent = extent
        self._res = res
        self._nodata = nodata
        self.windows = []
        self.extent_calls = 0
        self.set_name(name)

    def extent(self):
        self.extent_calls += 1
        return self._extent

    def res(self):
        return self._res

    def nodata_value(self):
        return self._nodata

    def read_window(self, x0, y0, nx, ny):
        self.windows.append((x0, y0, nx, ny))
        return self.data[y0 : y0 + ny, x0 : x0 + nx]


class DictFeature(_zonix.Feature):
    """A Python feature backed by a dict, recording what the core hands it."""

    def __init__(self, fields=None, geometry=None, geometry_format="wkb"):
        super().__init__()
        self.values = dict(fields or {})
        self.geom = geometry
        self.geometry_format = geometry_format
        self.geometry_calls = 0
        self.received_geometries = []

    def get(self, name):
        return self.values[name]

    def set(self, name, value):
        self.values[name] = value

    def fields(self):
        return list(self.values)

    def geometry(self):
        self.geometry_calls += 1
        return self.geom

    def set_geometry(self, value):
        self.received_geometries.append(value)
        self.geom = value

    def set_geometry_format(self):
        return self.geometry_format


class ListSource(_zonix.FeatureSource):
    """Iterates `features`; every call of __iter__ is counted."""

    def __init__(self, features):
        super().__init__()
        self.features = features
        self.iter_calls = 0

    def __iter__(self):
        self.iter_calls += 1
        return iter(self.features)


def features_of(geometries):
    """A source of features that hold a geometry each and no fields."""
    return ListSource([DictFeature(geometry=g) for g in geometries])


class RowWriter(_zonix.Writer):
    """Copies every written feature into a DictFeature (`records`) and keeps its fields (`rows`).

    `records`: a list to append the copies to, which may outlive the writer.
    """

    def __init__(self, records=None):
        super().__init__()
        self.records = [] if records is None else records
        self.rows = []

    def write(self, feature):
        record = DictFeature()
        feature.copy_to(record)
        self.records.append(record)
        self.rows.append(record.values)
