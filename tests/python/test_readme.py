"""The README's Python examples run as written: every ```python block, in order, in one fresh
interpreter whose working folder holds the repository's data/ (files the examples write land
there, not in the checkout)."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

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


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def test_readme_examples_run(tmp_path):
    blocks = python_blocks((REPO / "README.md").read_text())
    assert blocks, "the README has no python example"
    (tmp_path / "data").symlink_to(REPO / "data")
    (tmp_path / "blocks.json").write_text(json.dumps(blocks))
    env = dict(os.environ, MPLBACKEND="Agg")
    run = subprocess.run([sys.executable, "-c", RUNNER, "blocks.json"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
