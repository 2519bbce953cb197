"""How failures inside the module reach Python callers."""

import re

import pytest


def test_core_runtime_error_is_runtime_error(make_feature):
    with pytest.raises(RuntimeError, match=re.escape("Unhandled type for field x in PyFeatureBase::field_type")) as info:
        make_feature({"x": None}).copy_to(make_feature())
    assert type(info.value) is RuntimeError


class Raised(Exception):
    pass


# Python methods that the core calls on the way through copy_to, each made to raise.
@pytest.mark.parametrize(
    "source_method, target_method",
    [("get", None), ("fields", None), ("geometry", None), (None, "set"), (None, "set_geometry_format")],
)
def test_python_exception_crosses_the_core_unchanged(make_feature, source_method, target_method):
    raised = Raised("from Python")

    def fail(*args):
        raise raised

    src = make_feature({"x": 1.5}, geometry="POINT (1 2)")
    dst = make_feature()
    if source_method:
        setattr(src, source_method, fail)
    if target_method:
        setattr(dst, target_method, fail)
    with pytest.raises(Raised) as info:
        src.copy_to(dst)
    assert info.value is raised
