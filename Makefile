# Thin wrapper over CMake. Every target installs what is missing (as root,
# with apt-get) and configures and builds as needed.
#
#   make demo                  builds only what the demo runs, then runs it
#   make test                  builds everything and runs the tests
#   make install PREFIX=DIR    builds what is installed and installs it
#                              (default /usr/local)
#   make bench                 runs the benchmarks
#
# CMAKE_FLAGS go to the first configure of $(BUILD), e.g.
# CMAKE_FLAGS=-DZV_WERROR=ON to make warnings errors (CI does).
BUILD   ?= build
PREFIX  ?= /usr/local
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

# The programs the demo runs: the host, the loader and the game server.
DEMO_TARGETS = zv-host loadtavr tavrine_server

# No "Entering directory" lines from the makes that CMake generates.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build test demo bench install clean

all: build

deps:
	@tools/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	@echo "configuring $(BUILD)/"
	@cmake -S . -B $(BUILD) --log-level=WARNING $(CMAKE_FLAGS) >/dev/null

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# Only the compiler's own words are shown (warnings, errors in full), not
# the progress lines.
demo: configure
	@echo "building $(DEMO_TARGETS)"
	@tools/quiet-build.sh $(BUILD) $(JOBS) $(DEMO_TARGETS)
	@tools/demo.sh $(BUILD)

bench: build
	@tools/run-benches.sh $(BUILD)

install: configure
	cmake --build $(BUILD) -j $(JOBS) --target installables
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
