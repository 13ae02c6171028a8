# The two commands an operator needs: `make run` and `make test`. Both install what they
# need first (scripts/install-deps.sh), then build with CMake and Ninja into build/.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: all deps build run test unit integration bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/conn_tally $(ARGS)

unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

integration: build
	CONN_TALLY_BIN=$(abspath $(BUILD_DIR))/conn_tally $(PYTHON) -m pytest -q -p no:cacheprovider tests/integration

test: unit integration

bench: build
	@echo "see bench/README.md"

clean:
	rm -rf $(BUILD_DIR)
