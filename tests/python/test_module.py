import _zonix
import numpy as np
import pytest

from engine_doubles import ArraySource, DictFeature, ListSource, RowWriter


def test_version_follows_the_release():
    assert _zonix.__version__ == "0.2.0.dev0"


def test_stat_names_are_the_names_the_engine_builds():
    names = _zonix.stat_names()
    assert isinstance(names, tuple) and list(names) == sorted(set(names))
    values, weights = ArraySource(np.ones((2, 2))), ArraySource(np.ones((2, 2)), name="w")
    for name in names:
        op = _zonix.Operation(name, "x", values, weights, {"q": "0.5"} if name == "quantile" else {})
        assert op.stat == name
    for near in ("Mean", "means", "weighted"):
        with pytest.raises(_zonix.UnknownStatError):
            _zonix.Operation(near, "x", values, weights, {})


def _merges(extent_a, res_a, extent_b, res_b):
    """Whether a processor runs an operation over the two grids, as values and weights."""
    values = ArraySource(np.ones((4, 4)), extent_a, res=res_a, name="a")
    weights = ArraySource(np.ones((4, 4)), extent_b, res=res_b, name="b")
    processor = _zonix.FeatureSequentialProcessor(ListSource([DictFeature(geometry="POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))")]), RowWriter())
    processor.add_operation(_zonix.Operation("weighted_sum", "s", values, weights, {}))
    try:
        processor.process()
    except RuntimeError as err:
        assert str(err) == "Incompatible extents."
        return False
    return True


# (extent, res) of two grids, and whether the engine merges them.
GRIDS = [
    ("same", ((0, 0, 4, 4), (1, 1)), ((0, 0, 4, 4), (1, 1)), True),
    ("double cells", ((0, 0, 4, 4), (1, 1)), ((0, 0, 8, 8), (2, 2)), True),
    ("shifted by whole cells", ((0, 0, 4, 4), (1, 1)), ((3, -2, 7, 2), (1, 1)), True),
    ("cells 1.5 times as large", ((0, 0, 4, 4), (1, 1)), ((0, -2, 6, 4), (1.5, 1.5)), False),
    ("shifted by half a cell", ((0, 0, 4, 4), (1, 1)), ((0.5, 0, 4.5, 4), (1, 1)), False),
    ("off within the tolerance", ((0, 0, 4, 4), (1, 1)), ((5e-7, 0, 4, 4), (1, 1)), True),
    ("off beyond the tolerance", ((0, 0, 4, 4), (1, 1)), ((5e-6, 0, 4, 4), (1, 1)), False),
    # Compatible as a grid, but no raster has it: the engine refuses the source itself.
    ("empty grid", ((0, 0, 4, 4), (1, 1)), ((0.3, 0.3, 0.3, 0.3), (0.7, 0.7)), True),
]


@pytest.mark.parametrize("a, b, expected", [case[1:] for case in GRIDS], ids=[case[0] for case in GRIDS])
def test_grids_compatible_is_the_rule_the_engine_merges_by(a, b, expected):
    assert _zonix.grids_compatible(*a, *b) is expected
    assert _zonix.grids_compatible(*b, *a) is expected
    if b[0][0] == b[0][2]:
        with pytest.raises(ValueError, match="is empty or inverted"):
            _merges(*a, *b)
    else:
        assert _merges(*a, *b) is expected
