# The two set-up commands of the README, and a few more.
#   make test   installs what is missing, builds, runs every test, then again
#               under AddressSanitizer and UndefinedBehaviorSanitizer; both
#               suites run, and a summary of the two ends the output
#   make play   installs what playing needs, builds lumo and plays it
#   make bench  builds and runs the benchmarks, then times whole-song renders

JOBS ?= $(shell nproc)
CMAKE ?= cmake
# The CMake build's own makes run beneath this one: no Entering/Leaving lines.
MAKEFLAGS += --no-print-directory
# The suites take turns: the end-to-end checks of each play in real time.
.NOTPARALLEL:

# configure DIR FLAGS: configures a build tree, showing CMake's output only
# when it fails.
configure = out=$$($(CMAKE) -S . -B $(1) $(2) 2>&1) || { echo "$$out"; exit 1; }

.PHONY: all deps deps-play build build-asan test test-release test-asan play bench clean

all: build

deps:
	@bash scripts/install-deps test

deps-play:
	@bash scripts/install-deps play

build: deps
	@$(call configure,build,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNEPACK_PLAY_ONLY=OFF)
	@$(CMAKE) --build build -j $(JOBS)

build-asan: deps
	@$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DTUNEPACK_SANITIZE=ON -DTUNEPACK_PLAY_ONLY=OFF)
	@$(CMAKE) --build build-asan -j $(JOBS)

test-release: build
	@JOBS=$(JOBS) bash scripts/run-suite build release

test-asan: build-asan
	@JOBS=$(JOBS) bash scripts/run-suite build-asan sanitizer

# Both suites run even when the first fails; the summary sets the status.
test: deps
	@rm -f build/suite-result build-asan/suite-result
	@$(MAKE) -k test-release test-asan || true
	@bash scripts/run-suite --summary build build-asan

play: deps-play
	@bash scripts/play

bench: deps
	@$(call configure,build-bench,-DCMAKE_BUILD_TYPE=Release -DTUNEPACK_BENCH=ON)
	@$(CMAKE) --build build-bench -j $(JOBS) --target tunepack_bench tunepack write-bench-songs tunepack_plugin_bench
	@./build-bench/bench/tunepack_bench
	@./build-bench/bench/tunepack_plugin_bench
	@bash bench/song-speed build-bench

clean:
	rm -rf build build-asan build-bench
