# `make test` and `make demo` do all the set-up themselves (see README.md).
SHELL := /bin/bash
PYTHON := .venv/bin/python
JOBS ?= 2
TEST_BUILD := build/tests
BENCH_BUILD := build/bench

.PHONY: test demo setup install engine-tests python-tests typecheck wheel wheel-test bench bench-kernels clean

test: engine-tests python-tests

demo: install
	$(PYTHON) examples/quickstart.py

setup:
	bash scripts/setup.sh

# The ray extra (Ray with ray.data, about 520 MB) is for lumora_ray's tests;
# the wheel-test venvs leave it out and those tests skip there.
install: setup
	$(PYTHON) -m pip install -q ".[test,typecheck,ray]" </dev/null

engine-tests: setup
	cmake -S . -B $(TEST_BUILD) -DLUMORA_BUILD_TESTS=ON -DLUMORA_BUILD_PYTHON=OFF >/dev/null
	cmake --build $(TEST_BUILD) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)

python-tests: install
	$(PYTHON) -m pytest python/tests -q

# The installed stubs (lumora-stubs) against the installed module, then the
# examples under mypy --strict (settings in pyproject.toml). Run from build/
# so that stubtest imports the installed module, never the source tree.
typecheck: install
	mkdir -p build
	cd build && ../$(PYTHON) -m mypy.stubtest lumora --allowlist ../python/stubtest-allowlist.txt
	$(PYTHON) -m mypy

# Repaired manylinux wheels in dist/, one per CPython version listed here;
# wheel-test installs each into a fresh venv and runs the tests against it.
WHEEL_PYTHONS ?= 3.12
wheel: setup
	for version in $(WHEEL_PYTHONS); do bash scripts/wheel.sh $$version || exit 1; done

wheel-test: wheel
	for version in $(WHEEL_PYTHONS); do bash scripts/test_wheel.sh $$version || exit 1; done

# Peer libraries are needed only here, never by the tests. Every library is
# measured on one core, so numpy's BLAS and faiss's OpenMP get one thread.
BENCH_ENV := env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1
bench: install
	$(PYTHON) -m pip install -q ".[bench]" </dev/null
	mkdir -p docs
	$(BENCH_ENV) $(PYTHON) bench/bench.py --results build/bench-results.json all
	$(PYTHON) bench/plot.py build/bench-results.json docs/bench.png

bench-kernels:
	bash scripts/setup.sh libbenchmark-dev
	cmake -S . -B $(BENCH_BUILD) -DLUMORA_BUILD_BENCH=ON -DLUMORA_BUILD_PYTHON=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target kernel_bench
	$(BENCH_BUILD)/bench/kernel_bench

clean:
	rm -rf build dist
