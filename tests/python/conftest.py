import pytest

import _zonix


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


@pytest.fixture
def make_feature():
    return DictFeature
