# Two entry points: `make run` starts the service with the bundled config.yaml,
# `make test` installs what is missing, builds and runs every test.
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-dev test-asan fuzz-smoke bench clean

all: build

deps:
	./scripts/deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

run: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target corvanta
	./scripts/run.sh

test: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev -j $(JOBS)
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	./scripts/fuzz-smoke.sh build/fuzz

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./scripts/bench.sh build/release

clean:
	rm -rf build
