import numpy as np
import pytest

import _zonix

from engine_doubles import ArraySource, DictFeature, ListSource

# The values 0 to 3 on 2 x 2 unit cells; the features here take their geometry as GeoJSON.
CELLS = np.arange(4, dtype=np.float32).reshape(2, 2)
SQUARE = "POLYGON ((0 0, 2 0, 2 2, 0 2, 0 0))"


def inputs():
    return ListSource([DictFeature({"id": 7}, SQUARE, "geojson"), DictFeature({"id": 8}, SQUARE, "geojson")])


class WriteOnly(_zonix.Writer):
    def __init__(self):
        super().__init__()
        self.received = []

    def write(self, feature):
        copy = DictFeature(geometry_format="geojson")
        feature.copy_to(copy)
        self.received.append((type(feature), copy.values, copy.geom))


class Recording(WriteOnly):
    def __init__(self):
        super().__init__()
        self.calls = []

    def add_operation(self, op):
        self.calls.append(("add_operation", op))

    def add_column(self, name):
        self.calls.append(("add_column", name))

    def add_geometry(self):
        self.calls.append(("add_geometry",))

    def finish(self):
        self.calls.append(("finish",))


def configure(source, writer, op):
    processor = _zonix.FeatureSequentialProcessor(source, writer)
    processor.add_operation(op)
    processor.add_col("id")
    processor.add_geom()
    return processor


def test_write_only_writer_receives_every_feature_as_a_core_feature():
    src = ArraySource(CELLS)
    writer = WriteOnly()
    source = inputs()
    configure(source, writer, _zonix.Operation("sum", "s", src, None, {})).process()
    assert [(t, values) for t, values, _ in writer.received] == [
        (_zonix.WrittenFeature, {"id": 7, "s": 6.0}),
        (_zonix.WrittenFeature, {"id": 8, "s": 6.0}),
    ]
    # The geometry came along, as GeoJSON since that is the copy's format.
    assert all('"Polygon"' in geom for _, _, geom in writer.received)


def test_configuration_calls_reach_the_writer_in_order():
    src = ArraySource(CELLS)
    op = _zonix.Operation("sum", "s", src, None, {})
    writer = Recording()
    source = inputs()
    processor = configure(source, writer, op)
    processor.add_operation(op)
    assert writer.calls == [
        ("add_operation", op),
        ("add_column", "id"),
        ("add_geometry",),
        ("add_operation", op),
    ]
    assert writer.calls[0][1] is op
    processor.process()
    assert len(writer.received) == 2
    # finish is the owner's to call.
    assert ("finish",) not in writer.calls
    writer.finish()
    assert writer.calls[-1] == ("finish",)


def test_exception_from_write_stops_processing_with_its_type():
    class Failing(_zonix.Writer):
        def __init__(self):
            super().__init__()
            self.count = 0

        def write(self, feature):
            self.count += 1
            raise KeyError("disk full")

    writer = Failing()
    source = inputs()
    processor = _zonix.FeatureSequentialProcessor(source, writer)
    with pytest.raises(KeyError, match="disk full"):
        processor.process()
    assert writer.count == 1


def test_bare_writer():
    writer = _zonix.Writer()
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "PyWriter::write"'):
        writer.write(DictFeature(geometry_format="geojson"))
    # The optional methods do nothing.
    assert writer.finish() is None
    assert writer.add_column("x") is None
    assert writer.add_geometry() is None


def test_subclass_without_write_fails_at_the_first_feature():
    class NoWrite(_zonix.Writer):
        pass

    source, writer = inputs(), NoWrite()
    processor = _zonix.FeatureSequentialProcessor(source, writer)
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "PyWriter::write"'):
        processor.process()


@pytest.mark.parametrize("processor_class", [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor],
                         ids=["feature-sequential", "raster-sequential"])
def test_a_kept_feature_is_refused_after_write_returns(processor_class):
    class Keeping(_zonix.Writer):
        def __init__(self):
            super().__init__()
            self.kept = []

        def write(self, feature):
            feature.copy_to(DictFeature(geometry_format="geojson"))  # valid during the call
            self.kept.append(feature)

    writer = Keeping()
    processor = processor_class(inputs(), writer)
    processor.add_operation(_zonix.Operation("sum", "s", ArraySource(CELLS), None, {}))
    processor.add_geom()
    processor.process()
    assert len(writer.kept) == 2 and all(isinstance(f, _zonix.FeatureBase) for f in writer.kept)
    target = DictFeature(geometry_format="geojson")
    for kept in writer.kept:
        with pytest.raises(RuntimeError, match=r"^This feature was passed to Writer\.write and is valid only during "
                                               r"that call; copy what you need \(copy_to\) before write returns\.$"):
            kept.copy_to(target)
        # Nor can it be written into.
        with pytest.raises(RuntimeError, match="valid only during that call"):
            target.copy_to(kept)
    assert target.values == {}
