#!/usr/bin/env bash
# The source distribution as a user gets it: `python -m build --sdist`, its
# file list checked (the sources, the tests and the build files; nothing
# built or generated), then `pip install` of the sdist into a fresh
# environment (the extension compiled from the unpacked sources) and the
# Python suite from the unpacked sdist against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
source scripts/pythons.sh
# The build front end from .venv/dist-tools (as for scripts/wheels.sh); the
# back end runs in the isolated environment it makes.
dist_tools
tools=$PWD/.venv/dist-tools
# The build sees what a user's shell offers: none of our environments.
PATH=$(tr ':' '\n' <<<"$PATH" | grep -v "^$PWD/\.venv/" | paste -sd: -)

work=build/sdist-check
rm -rf "$work"
mkdir -p "$work"
version=$("$PY312" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')

echo "== sdist: python -m build --sdist"
quietly "$work/sdist.log" "$tools/bin/python" -m build --sdist -o "$work/dist" .
sdist="$work/dist/quellon-$version.tar.gz"
[ -f "$sdist" ] || { echo "error: $sdist was not built" >&2; ls "$work/dist" >&2; exit 1; }
tar -tzf "$sdist" | sed "s|^quellon-$version/||" | grep -v '/$' | sort >"$work/files.txt"
echo "   $(basename "$sdist"): $(wc -l <"$work/files.txt") files, $(stat -c %s "$sdist") bytes"

# What a build and the tests need, and what must never be shipped.
missing=0
for need in pyproject.toml CMakeLists.txt LICENSE README.md core/CMakeLists.txt python/CMakeLists.txt \
            python/quellon/__init__.py python/quellon/py.typed python/_quellon-stubs/__init__.pyi; do
  grep -qx "$need" "$work/files.txt" || { echo "error: the sdist lacks $need" >&2; missing=1; }
done
for tree in core/src python/src python/tests; do
  while IFS= read -r file; do
    grep -qx "$file" "$work/files.txt" || { echo "error: the sdist lacks $file" >&2; missing=1; }
  done < <(git ls-files "$tree")
done
generated=$(grep -E '(^|/)(build|dist|\.venv[^/]*|__pycache__|\.hypothesis|\.pytest_cache|\.mypy_cache)/|\.(so|o|a|pyc|whl)$|^bench/results/' \
  "$work/files.txt" || true)
if [ -n "$generated" ]; then
  echo "error: the sdist carries built or generated files:" >&2; sed 's/^/  /' <<<"$generated" >&2; missing=1
fi
[ "$missing" = 0 ]

echo "== sdist: pip install into a fresh environment (Python 3.12, isolated build)"
"$PY312" -m venv "$work/py312"
quietly "$work/install.log" "$work/py312/bin/python" -m pip install "$sdist" -r requirements/test.txt
mkdir -p "$work/src"
tar -xzf "$sdist" -C "$work/src"
tree="$work/src/quellon-$version"
python=$PWD/$work/py312/bin/python
where=$(cd "$tree" && "$python" -c 'import _quellon; print(_quellon.__file__)')
case "$where" in "$PWD/$work/py312/"*) ;; *) echo "error: _quellon imported from $where" >&2; exit 1 ;; esac

echo "== sdist: the suite of the unpacked sdist against the installed package"
(cd "$tree" && "$python" -m pytest -q -p no:cacheprovider python/tests)
