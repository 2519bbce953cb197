import pytest

from engine_doubles import DictFeature


@pytest.fixture
def make_feature():
    return DictFeature
