# The two commands an operator needs: `make run` and `make test`. Both install what they
# need first (scripts/install-deps.sh: `make run` what building and running need, `make
# test` the test tools too), then build with CMake and Ninja into build/.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)
ARGS ?=

# The daemon alone (`make build`, `make run`) is configured without the unit tests and
# micro-benchmarks, so that GoogleTest and Google Benchmark need not be installed; the
# test targets configure the same build directory with them.
RUN_CMAKE_ARGS := -DCONNTALLY_BUILD_TESTS=OFF -DCONNTALLY_BUILD_BENCH=OFF
TEST_CMAKE_ARGS := -DCONNTALLY_BUILD_TESTS=ON -DCONNTALLY_BUILD_BENCH=ON

.PHONY: all deps test-deps build build-tests run test unit integration bench clean

all: build

deps:
	@bash scripts/install-deps.sh

test-deps:
	@bash scripts/install-deps.sh test

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(RUN_CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target conn_tally

# Everything: the daemon, the unit tests and the micro-benchmarks.
build-tests: test-deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(TEST_CMAKE_ARGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/conn_tally $(ARGS)

unit: build-tests
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

integration: build-tests
	CONN_TALLY_BIN=$(abspath $(BUILD_DIR))/conn_tally $(PYTHON) -m pytest -q -p no:cacheprovider tests/integration

# Every check: unit and black-box tests, then the unit tests under ASan+UBSan and every fuzz
# target, with the black-box tests running while the rest builds (scripts/test.sh). For a
# quicker look: `make unit integration`.
test:
	@bash scripts/test.sh

# Sanitizer builds: AddressSanitizer with UndefinedBehaviorSanitizer in $(ASAN_DIR), and
# ThreadSanitizer in $(TSAN_DIR) for the threaded layers. Any finding (leaks included)
# fails the test that caused it; the black-box harness fails a test whose daemon
# reported one on standard error.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
TSAN_UNITS := util logging sockets metrics http server prom
TSAN_INTEGRATION := test_routes.py test_ratelimit.py test_monitor.py test_lifecycle.py
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(abspath scripts/tsan.supp) \
	CONN_TALLY_SANITIZER_CHECK=1

.PHONY: asan-build asan-unit asan-integration tsan-build tsan-unit tsan-integration sanitize

asan-build: test-deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCONNTALLY_BUILD_BENCH=OFF \
		-DCONNTALLY_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)

asan-unit: asan-build
	$(SANITIZER_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

asan-integration: asan-build
	$(SANITIZER_ENV) CONN_TALLY_BIN=$(abspath $(ASAN_DIR))/conn_tally \
		$(PYTHON) -m pytest -q -p no:cacheprovider tests/integration

tsan-build: test-deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCONNTALLY_BUILD_BENCH=OFF \
		-DCONNTALLY_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target conn_tally $(TSAN_UNITS:%=%_test)

# The unit test programs of the threaded layers, each run whole.
tsan-unit: tsan-build
	set -e; for unit in $(TSAN_UNITS); do \
		$(SANITIZER_ENV) $(TSAN_DIR)/src/$$unit/$${unit}_test --gtest_brief=1; done

tsan-integration: tsan-build
	$(SANITIZER_ENV) CONN_TALLY_BIN=$(abspath $(TSAN_DIR))/conn_tally \
		$(PYTHON) -m pytest -q -p no:cacheprovider $(TSAN_INTEGRATION:%=tests/integration/%)

sanitize: asan-unit asan-integration tsan-unit tsan-integration

bench: build-tests
	@echo "see bench/README.md"

clean:
	rm -rf $(BUILD_DIR)

# The Debian package, built from $(BUILD_DIR): $(BUILD_DIR)/conn-tally_<version>_<arch>.deb
# (see packaging/README.md).
.PHONY: deb
deb:
	@bash scripts/install-deps.sh deb
	BUILD_TYPE=$(BUILD_TYPE) bash packaging/build-deb.sh $(BUILD_DIR)

# The container image, localhost/conn-tally:<version>, built with podman from the daemon
# in $(BUILD_DIR) (see packaging/README.md). Installs podman, runc and mmdebstrap first.
.PHONY: image
image:
	@bash scripts/install-deps.sh image
	BUILD_TYPE=$(BUILD_TYPE) bash packaging/build-image.sh $(BUILD_DIR)
