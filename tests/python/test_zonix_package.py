"""The package's shape: how its modules may import each other, and what it ships for type checkers."""

import subprocess
import sys
from importlib import resources
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "check_imports.py"

# A package whose modules break both rules, and one import that keeps them.
FIXTURE = {
    "__init__.py": "from .a import run\n",
    "a.py": "from ._tools import helper\nfrom .b import _hidden\n\ndef run():\n    return _hidden()\n",
    "b.py": "def _hidden():\n    from . import c\n    return c\n",
    "c.py": "import pkg.a\n",
    "_tools.py": "def helper():\n    pass\n",
}


def test_private_names_and_cycles_between_modules_are_reported(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    for name, text in FIXTURE.items():
        (package / name).write_text(text)
    done = subprocess.run([sys.executable, str(CHECK), str(package)], capture_output=True, text=True)
    assert done.returncode == 1
    # The private module _tools is the package's own; a function's import counts as any other.
    assert done.stdout.splitlines() == [f"{package / 'a.py'}:2: takes the private name _hidden of pkg.b",
                                        "import cycle: pkg.a -> pkg.b -> pkg.c -> pkg.a"]


def test_the_package_is_marked_as_typed():
    assert resources.files("zonix").joinpath("py.typed").is_file()
