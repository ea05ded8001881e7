"""Runs every Python example of README.md and compares the output it shows.

Each ```python block is a doctest session; the blocks run in order in one
namespace, as a reader typing them into one interpreter would. The blocks of
the section on dask, xarray and zarr run apart, in a namespace of their own,
since they need those libraries.
"""
import doctest
import re
from pathlib import Path

import pytest

import optional

README = Path(__file__).parents[2] / "README.md"
FENCE = re.compile(r"^```(?P<lang>\w*)\n(?P<body>.*?)^```$", re.MULTILINE | re.DOTALL)
INTEGRATIONS = re.compile(r"^## Large and chunked arrays\n.*?(?=^## )", re.MULTILINE | re.DOTALL)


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
    """The blocks outside the integrations' section, and the blocks inside it."""
    text = README.read_text()
    section = INTEGRATIONS.search(text)
    assert section, "README.md has no section 'Large and chunked arrays'"
    plain, integrations = [], []
    for start, lineno, body in python_blocks(text):
        inside = section.start() <= start < section.end()
        (integrations if inside else plain).append((lineno, body))
    return plain, integrations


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
