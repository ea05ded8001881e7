"""Runs every Python example of README.md and compares the output it shows.

Each ```python block is a doctest session; the blocks run in order in one
namespace, as a reader typing them into one interpreter would. The blocks of
the section on dask, xarray and zarr, and those of the section on the
low-precision types, run apart, each section in a namespace of its own,
since they need libraries of their own.
"""
import doctest
import re
from pathlib import Path

import pytest

import optional

README = Path(__file__).parents[2] / "README.md"
FENCE = re.compile(r"^```(?P<lang>\w*)\n(?P<body>.*?)^```$", re.MULTILINE | re.DOTALL)
INTEGRATIONS = re.compile(r"^## Large and chunked arrays\n.*?(?=^## )", re.MULTILINE | re.DOTALL)
LOW_PRECISION = re.compile(r"^## Low-precision types\n.*?(?=^## )", re.MULTILINE | re.DOTALL)


def python_blocks(text):
    for m in FENCE.finditer(text):
        if m["lang"] in ("python", "pycon"):
            yield m.start(), text.count("\n", 0, m.start("body")), m["body"]


def run_blocks(blocks):
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.REPORT_NDIFF)
    namespace = {"__name__": "readme"}
    for lineno, body in blocks:
        test = parser.get_doctest(body, namespace, f"README.md:{lineno + 1}", str(README), lineno)
        runner.run(test, clear_globs=False)
        namespace = test.globs  # a DocTest runs in a copy of the names it is given
    failed, attempted = runner.summarize(verbose=False)
    assert attempted
    assert failed == 0, "README.md examples differ from their output (see the report above)"


def split_blocks():
    """The blocks outside the sections that need libraries of their own, and the
    blocks of each of those: the integrations' and the low-precision types'."""
    text = README.read_text()
    sections = [INTEGRATIONS.search(text), LOW_PRECISION.search(text)]
    assert sections[0], "README.md has no section 'Large and chunked arrays'"
    assert sections[1], "README.md has no section 'Low-precision types'"
    plain, integrations, low_precision = [], [], []
    for start, lineno, body in python_blocks(text):
        inside = [s.start() <= start < s.end() for s in sections]
        (integrations if inside[0] else low_precision if inside[1] else plain).append((lineno, body))
    return plain, integrations, low_precision


def test_every_python_block_is_a_doctest_session():
    blocks = list(python_blocks(README.read_text()))
    assert blocks
    for _, lineno, body in blocks:
        assert body.startswith(">>> "), f"README.md:{lineno + 1}: a python block that is not run"


def test_readme_examples_show_their_real_output():
    run_blocks(split_blocks()[0])


def test_readme_examples_of_the_integrations_show_their_real_output():
    for name in ("dask", "xarray", "zarr"):
        if reason := optional.skip_reason(name):
            pytest.skip(reason)
    integrations = split_blocks()[1]
    assert len(integrations) >= 3
    run_blocks(integrations)


def test_readme_examples_of_the_low_precision_types_show_their_real_output():
    if reason := optional.skip_reason("ml_dtypes"):
        pytest.skip(reason)
    low_precision = split_blocks()[2]
    assert low_precision
    run_blocks([(0, ">>> import numpy as np\n>>> from quellon import cast_array\n")] + low_precision)
