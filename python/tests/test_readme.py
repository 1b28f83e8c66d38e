"""The README's examples run as written: every ```python block of README.md,
in order, as one program in a fresh interpreter inside a scratch directory.
A block preceded by the line `<!-- needs ray -->` runs only where Ray is
installed."""
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"^(<!-- needs ray -->\n)?```python\n(.*?)^```$", re.S | re.M)


def readme_program(with_ray):
    blocks = [(bool(match[1]), match[2]) for match in BLOCK.finditer(README.read_text())]
    assert blocks, "README.md has no python block"
    return "".join(f"# README block {number}\n{code}"
                   for number, (needs_ray, code) in enumerate(blocks)
                   if with_ray or not needs_ray)


@pytest.mark.skipif(not README.exists(), reason="the tests run outside the source tree")
def test_readme_examples_run(tmp_path):
    with_ray = importlib.util.find_spec("ray") is not None
    done = subprocess.run([sys.executable, "-c", readme_program(with_ray)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
