# The two set-up commands: `make demo` and `make test` (see README.md).
SHELL := /bin/bash

.PHONY: setup demo test test-exhaustive test-sanitizers test-cpu-tiers test-aarch64 test-clang test-sdist wheels fuzz bench bench-matrix clean

# Everything the tests use (every environment, the extension for each
# interpreter); the demo and the benchmarks need the main environment alone.
setup:
	bash scripts/setup.sh

demo:
	bash scripts/setup.sh --demo
	.venv/py312/bin/python scripts/demo.py

test:
	bash scripts/test.sh

test-exhaustive:
	bash scripts/test_exhaustive.sh

test-sanitizers:
	bash scripts/test_sanitizers.sh

test-cpu-tiers:
	bash scripts/test_cpu_tiers.sh

test-aarch64:
	bash scripts/test_aarch64.sh

test-clang:
	bash scripts/test_clang.sh

test-sdist:
	bash scripts/test_sdist.sh

wheels:
	bash scripts/wheels.sh

FUZZ_SECONDS ?= 90
fuzz:
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

bench:
	bash scripts/setup.sh --demo
	.venv/py312/bin/python -m pip install -q -r requirements/bench.txt
	.venv/py312/bin/python bench/run.py

bench-matrix:
	bash scripts/setup.sh --demo
	.venv/py312/bin/python -m pip install -q -r requirements/bench.txt
	.venv/py312/bin/python bench/matrix.py

clean:
	rm -rf build dist .venv
