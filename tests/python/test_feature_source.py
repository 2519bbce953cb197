import pytest

import _zonix

from engine_doubles import DictFeature, ListSource, RowWriter


class Point(_zonix.Feature):
    def __init__(self, ident):
        super().__init__()
        self.ident = ident

    def get(self, name):
        return self.ident

    def set(self, name, value):
        self.ident = value

    def geometry(self):
        return "POINT (0 0)"

    def set_geometry(self, value):
        pass

    def set_geometry_format(self):
        return "wkb"

    def fields(self):
        return ["id"]


def test_count_walks_the_iterator_once_and_keeps_the_last_feature():
    features = [Point(1), Point(2), Point(3)]
    src = ListSource(features)
    assert src.count() == 3
    # Exhausted: the same iterator continues, __iter__ is not asked again.
    assert src.count() == 0
    assert src.iter_calls == 1
    assert src.feature() is features[-1]


def test_empty_source_counts_zero():
    assert ListSource([]).count() == 0


def test_feature_before_the_first_item_is_an_error():
    with pytest.raises(RuntimeError, match="no current feature"):
        ListSource([Point(1)]).feature()


def test_iter_returning_a_non_iterator_is_retried_on_the_next_call():
    class ListFirst(_zonix.FeatureSource):
        def __init__(self):
            super().__init__()
            self.calls = 0

        def __iter__(self):
            self.calls += 1
            items = [Point(1), Point(2)]
            return items if self.calls == 1 else iter(items)

    src = ListFirst()
    with pytest.raises(TypeError, match="'list' is not an instance of 'iterator'"):
        src.count()
    assert src.count() == 2
    assert src.calls == 2


def test_missing_iter_names_the_operation():
    with pytest.raises(RuntimeError, match='Tried to call pure virtual function "PyFeatureSource::__iter__"'):
        _zonix.FeatureSource().count()


def test_exception_from_the_iterator_keeps_its_type():
    def failing():
        yield Point(1)
        raise KeyError("broken input")

    class Failing(_zonix.FeatureSource):
        def __iter__(self):
            return failing()

    with pytest.raises(KeyError, match="broken input"):
        Failing().count()


def test_item_that_is_not_a_feature_fails_when_read():
    src = ListSource([object()])
    assert src.count() == 1
    with pytest.raises(TypeError, match="^Input feature 1 is an object of type object, not a Feature: the feature "
                                        "source's iterator must yield Feature objects$"):
        src.feature()


@pytest.mark.parametrize("processor_class", [_zonix.FeatureSequentialProcessor, _zonix.RasterSequentialProcessor],
                         ids=["feature-sequential", "raster-sequential"])
@pytest.mark.parametrize("item, what", [(None, "None"), ({"id": 1}, "an object of type dict")], ids=["None", "dict"])
def test_processors_name_an_item_that_is_not_a_feature(processor_class, item, what):
    source = ListSource([DictFeature(geometry="POLYGON ((0 0, 1 0, 1 1, 0 0))"), item])
    with pytest.raises(TypeError, match=f"^Input feature 2 is {what}, not a Feature"):
        processor_class(source, RowWriter()).process()


class WithSrs(_zonix.FeatureSource):
    def __init__(self, srs):
        super().__init__()
        self.srs = srs

    def __iter__(self):
        return iter([])

    def srs_wkt(self):
        return self.srs


@pytest.mark.parametrize(
    "src, expected",
    [
        pytest.param(ListSource([]), None, id="not-defined"),
        pytest.param(WithSrs('GEOGCS["WGS 84"]'), 'GEOGCS["WGS 84"]', id="str"),
        pytest.param(WithSrs(4326), "4326", id="int-converted-with-str"),
        pytest.param(WithSrs(None), None, id="none-stays-none"),
    ],
)
def test_srs_wkt_as_the_core_sees_it(src, expected):
    # Called through the bound method, as the core calls it, not the subclass's own.
    assert _zonix.FeatureSource.srs_wkt(src) == expected


def test_class_hierarchy():
    src = ListSource([])
    assert isinstance(src, _zonix.FeatureSourceBase)
    assert isinstance(src, _zonix.PyFeatureSourceBase)
    with pytest.raises(TypeError):
        _zonix.FeatureSourceBase()
