"""The README's Python examples run as written: every ```python block, in order, in one fresh
interpreter, and every block on its own as a script (as a reader copies it into a file), each in
a working folder that holds the repository's data/ (files the examples write land there, not in
the checkout)."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

RUNNER = r"""
import json, pathlib, sys, traceback, warnings
warnings.simplefilter("error")
# rioxarray multiplies affine transforms with the operator that affine deprecates.
warnings.filterwarnings("ignore", "Use `@` matmul", PendingDeprecationWarning)
blocks = json.loads(pathlib.Path(sys.argv[1]).read_text())
namespace = {"__name__": "__main__"}
for number, block in enumerate(blocks, 1):
    try:
        exec(compile(block, f"README python block {number}", "exec"), namespace)
    except BaseException:
        traceback.print_exc()
        sys.exit(f"README python block {number} failed:\n{block}")
"""

# What a script gets on top of the block: the warnings the one-process run raises as errors.
SCRIPT_HEADER = """import warnings
warnings.simplefilter("error")
warnings.filterwarnings("ignore", "Use `@` matmul", PendingDeprecationWarning)
"""


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


BLOCKS = python_blocks((REPO / "README.md").read_text())


def _folder(tmp_path):
    (tmp_path / "data").symlink_to(REPO / "data")
    return tmp_path, dict(os.environ, MPLBACKEND="Agg")


def test_readme_examples_run_in_one_process(tmp_path):
    assert BLOCKS, "the README has no python example"
    folder, env = _folder(tmp_path)
    (folder / "blocks.json").write_text(json.dumps(BLOCKS))
    run = subprocess.run([sys.executable, "-c", RUNNER, "blocks.json"], cwd=folder, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]


@pytest.mark.parametrize("number", range(1, len(BLOCKS) + 1), ids=lambda n: f"block {n}")
def test_each_readme_example_runs_as_a_script(number, tmp_path):
    folder, env = _folder(tmp_path)
    script = folder / f"example_{number}.py"
    script.write_text(SCRIPT_HEADER + BLOCKS[number - 1])
    run = subprocess.run([sys.executable, script.name], cwd=folder, env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, f"README python block {number}:\n{BLOCKS[number - 1]}\n{run.stderr[-4000:]}"
