# The two set-up commands of the README, and a few more.
#   make test   installs what is missing, builds, runs every test, then again
#               under AddressSanitizer and UndefinedBehaviorSanitizer
#   make play   installs what is missing, builds and plays Lumo
#   make bench  builds and runs the benchmarks, then times whole-song renders

JOBS ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all deps build build-asan test test-release test-asan play bench clean

all: build

deps:
	@bash scripts/install-deps

build: deps
	@$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build build -j $(JOBS)

build-asan: deps
	@$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTUNEPACK_SANITIZE=ON >/dev/null
	@$(CMAKE) --build build-asan -j $(JOBS)

test-release: build
	@cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

test: test-release test-asan

play: build
	@bash scripts/play

bench: deps
	@$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTUNEPACK_BENCH=ON >/dev/null
	@$(CMAKE) --build build-bench -j $(JOBS) --target tunepack_bench tunepack write-bench-songs tunepack_plugin_bench
	@./build-bench/bench/tunepack_bench
	@./build-bench/bench/tunepack_plugin_bench
	@bash bench/song-speed build-bench

clean:
	rm -rf build build-asan build-bench
