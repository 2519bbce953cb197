import _zonix


def test_version_follows_the_release():
    assert _zonix.__version__ == "0.2.0.dev0"
