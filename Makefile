# `make test` and `make demo` do all the set-up themselves (see README.md).
SHELL := /bin/bash
PYTHON := .venv/bin/python
JOBS ?= 2
TEST_BUILD := build/tests
BENCH_BUILD := build/bench

FUZZ_SECONDS ?= 60
STRESS_SECONDS ?= 20
# Every sanitizer finding stops the run.
ASAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
TSAN_FLAGS := -fsanitize=thread -fno-omit-frame-pointer

.PHONY: test demo setup install engine-tests python-tests typecheck wheel wheel-test bench bench-kernels bench-batch-ways \
	sanitize fuzz clean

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
bench: install bench-batch-ways
	$(PYTHON) -m pip install -q ".[bench]" </dev/null
	mkdir -p docs
	$(BENCH_ENV) $(PYTHON) bench/bench.py --results build/bench-results.json all
	$(PYTHON) bench/plot.py build/bench-results.json docs/bench.png

# The engine's exact batch both ways, for `bench/bench.py batch`.
bench-batch-ways:
	cmake -S . -B $(BENCH_BUILD) -DLUMORA_BUILD_BENCH=ON -DLUMORA_BUILD_PYTHON=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target batch_ways

bench-kernels:
	bash scripts/setup.sh libbenchmark-dev
	cmake -S . -B $(BENCH_BUILD) -DLUMORA_BUILD_BENCH=ON -DLUMORA_BUILD_PYTHON=OFF >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target kernel_bench
	$(BENCH_BUILD)/bench/kernel_bench

# The engine suites under ASan+UBSan, then under TSan together with the
# multi-threaded stress program (STRESS_SECONDS). A sanitizer's operator new
# cannot throw: a request no machine can hold ends the program instead of
# raising bad_alloc, so the one test that makes such requests through it is
# left out (malloc, with allocator_may_return_null, still fails softly).
SANITIZE_SKIP := -E '^IdMapTest\.TryReserveMakesRoomOrReportsFailure$$'
# TSan ends a forked child of a multi-threaded process once it starts a
# thread, by design, so the pool's fork test runs under ASan only.
TSAN_SKIP := -E '^(IdMapTest\.TryReserveMakesRoomOrReportsFailure|ThreadPool\.AForkedChildRunsTasksOnSeveralThreads)$$'
sanitize: setup
	cmake -S . -B build/asan -DLUMORA_BUILD_TESTS=ON -DLUMORA_BUILD_PYTHON=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" >/dev/null
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS) $(SANITIZE_SKIP)
	cmake -S . -B build/tsan -DLUMORA_BUILD_TESTS=ON -DLUMORA_BUILD_PYTHON=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" >/dev/null
	cmake --build build/tsan -j $(JOBS) --target all lumora_stress
	TSAN_OPTIONS=halt_on_error=1:allocator_may_return_null=1 \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) $(TSAN_SKIP)
	TSAN_OPTIONS=halt_on_error=1 STRESS_SECONDS=$(STRESS_SECONDS) build/tsan/engine/tests/lumora_stress

# libFuzzer needs clang; the engine is built with the fuzzer's coverage and
# ASan+UBSan. Each harness runs FUZZ_SECONDS (see fuzz/run.sh).
fuzz:
	bash scripts/setup.sh clang-19 libclang-rt-19-dev
	cmake -S . -B build/fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DLUMORA_BUILD_FUZZ=ON \
	  -DLUMORA_BUILD_PYTHON=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $(ASAN_FLAGS)" >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	bash fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build dist
