"""The stub _zonix.pyi says what the module holds: its names, classes, methods, parameters and docs."""

import ast
import inspect
from pathlib import Path

import _zonix
import pytest

STUB = Path(__file__).resolve().parents[2] / "python" / "_zonix" / "_zonix.pyi"
TREE = ast.parse(STUB.read_text(encoding="utf-8"))
CLASSES = {node.name: node for node in TREE.body if isinstance(node, ast.ClassDef)}
FUNCTIONS = {node.name: node for node in TREE.body if isinstance(node, ast.FunctionDef)}
# Dunder methods the module binds on purpose; every other dunder is the binding library's own.
BOUND_DUNDERS = {"__init__", "__iter__"}


def _public(name):
    return not name.startswith("_") or name in BOUND_DUNDERS


def _stub_names():
    names = set(CLASSES) | set(FUNCTIONS)
    for node in TREE.body:
        if isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names


def _bound_members(cls):
    """The methods and properties the module defines on `cls` itself."""
    members = {}
    for name, value in vars(cls).items():
        if not _public(name):
            continue
        # A class without a bound constructor still carries the library's __init__ that refuses.
        if name == "__init__" and not (getattr(value, "__doc__", None) or "").startswith("__init__("):
            continue
        members[name] = value
    return members


def _stub_members(node):
    return {item.name: item for item in node.body if isinstance(item, ast.FunctionDef)}


def _split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:])
    return parts


def _bound_signature(function):
    """Parameter names and docstring of a bound function, read from the signature line pybind11 writes."""
    doc = function.__doc__ or ""
    first, _, rest = doc.partition("\n")
    inside = first[first.index("(") + 1 : first.rindex(")")]
    names = [part.split(":")[0].strip() for part in _split_top_level(inside)]
    return [n for n in names if n != "self"], inspect.cleandoc(rest)


def _stub_signature(node):
    return [a.arg for a in node.args.args if a.arg != "self"], ast.get_docstring(node) or ""


def test_module_names_match_the_stub():
    module = {name for name in dir(_zonix) if not name.startswith("_")} | {"__version__"}
    assert module == _stub_names()


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_matches_the_stub(name):
    cls, node = getattr(_zonix, name), CLASSES[name]
    real_bases = [base.__name__ for base in cls.__bases__ if base.__name__ != "pybind11_object"]
    assert real_bases == [ast.unparse(base) for base in node.bases]
    assert (cls.__doc__ or "") == (ast.get_docstring(node) or "")

    bound, stub = _bound_members(cls), _stub_members(node)
    assert set(bound) == set(stub)
    for member, value in bound.items():
        is_property = any(ast.unparse(d) == "property" for d in stub[member].decorator_list)
        assert isinstance(value, property) == is_property, member
        if is_property:
            assert (value.__doc__ or "") == (ast.get_docstring(stub[member]) or ""), member
        else:
            assert _bound_signature(value) == _stub_signature(stub[member]), member


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_matches_the_stub(name):
    assert _bound_signature(getattr(_zonix, name)) == _stub_signature(FUNCTIONS[name])


def test_stub_is_installed_next_to_the_module():
    installed = Path(_zonix.__file__).with_name("_zonix.pyi")
    assert installed.read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8")
