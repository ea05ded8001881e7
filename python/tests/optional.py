"""The libraries of the optional integrations (dask, xarray, zarr) for the tests.

Where they are not installed their tests skip, except where QUELLON_REQUIRE_EXTRAS is
set (`make test` sets it: there they must run). Under emulation (QUELLON_EMULATED)
and in the sanitizer run (QUELLON_SKIP_INTEGRATIONS) they skip: the integrations
are Python over the package's public calls, which the rest of the suite checks there.
"""
import importlib
import importlib.util
import os

import pytest


def skip_reason(name: str) -> str | None:
    """Why the tests needing the library `name` cannot run here, or None."""
    if os.environ.get("QUELLON_EMULATED"):
        return "the optional integrations are not run under emulation"
    if os.environ.get("QUELLON_SKIP_INTEGRATIONS"):
        return "the optional integrations are not run here (QUELLON_SKIP_INTEGRATIONS)"
    if importlib.util.find_spec(name) is None and not os.environ.get("QUELLON_REQUIRE_EXTRAS"):
        return f"{name} is not installed"
    return None


def require(*names: str) -> None:
    """Skips the calling test module unless every library named can be imported."""
    for name in names:
        reason = skip_reason(name)
        if reason:
            pytest.skip(reason, allow_module_level=True)
        importlib.import_module(name)
