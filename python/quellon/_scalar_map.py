"""The scalar map of a call that is read more than once: per block, per variable."""
from collections.abc import Iterable
from typing import Any, cast

from quellon._typing import ScalarMapEntries


def copy_of_map(entries: ScalarMapEntries | None) -> ScalarMapEntries | None:
    """A copy that can be read any number of times (a generator only once), whatever
    later happens to the original."""
    if entries is None:
        return None
    if isinstance(entries, dict):
        return dict(entries)
    return list(cast(Iterable[Any], entries))
