# Two entry points: `make run` builds the three programs and starts the
# service with the bundled config.yaml, `make test` installs what is missing,
# builds and runs every test.
JOBS ?= $(shell nproc)

# Each phase of `make test` is timed (scripts/phase-time.sh); `make test`
# prints the times at the end.
PHASES := build/make-test-phases.txt
TIMED := ./scripts/phase-time.sh $(PHASES)

.PHONY: all deps run-deps build run test test-start test-native test-browser test-desktop test-windows bench clean

all: build

# Everything the tests and benchmarks need too.
deps:
	./scripts/deps.sh test

# Only what building and running the programs need.
run-deps:
	./scripts/deps.sh run

# The developers' build: g++, no optimisation, every test (ctest --preset dev).
build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

# corvanta, corvanta-gui and corvanta-agent in build/release/src/apps.
run: run-deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target corvanta corvanta-gui corvanta-agent
	./scripts/run.sh

# `make test` runs one suite after another; further suites are appended here.
test: test-start test-native test-browser test-desktop test-windows
	@./scripts/phase-time.sh --report $(PHASES)

test-start:
	@rm -f $(PHASES)

# One clang build with AddressSanitizer and UndefinedBehaviorSanitizer runs
# every test but the browser and desktop suites (the namespace tests need
# root) and holds the libFuzzer targets for a bounded smoke run. It has no
# corvanta-gui: the desktop suite runs from the dev build.
test-native: deps
	$(TIMED) "sanitize build" cmake --preset sanitize
	$(TIMED) "sanitize build" cmake --build --preset sanitize -j $(JOBS)
	$(TIMED) "sanitize tests" ctest --preset sanitize -j $(JOBS) -LE 'browser|gui'
	FUZZ_JOBS=$(JOBS) $(TIMED) "fuzz smoke" ./scripts/fuzz-smoke.sh build/sanitize

# The Windows build: corvanta.exe and the portable tests cross-built with
# mingw-w64 (preset windows), the tests and a smoke run of corvanta.exe under
# Wine (see README, "Windows build"). Wine's sockets are the wineserver's, so
# the whole run, server included, goes into a network namespace of its own
# (as root): the smoke run's 127.0.0.1:9090 is free whatever else runs here.
test-windows: deps
	JOBS=$(JOBS) $(TIMED) "windows build" cmake --preset windows
	$(TIMED) "windows build" cmake --build --preset windows -j $(JOBS)
	$(TIMED) "windows tests" ./scripts/own-netns.sh ctest --preset windows -j $(JOBS)

# The dashboard in headless Chromium against the control API of the same
# build (dashboard_host and corvanta run), in a network namespace of its own.
# Screenshots for review by eye land in build/sanitize/artifacts/dashboard.
test-browser: deps
	$(TIMED) "browser build" cmake --preset sanitize
	$(TIMED) "browser build" cmake --build --preset sanitize -j $(JOBS) --target dashboard_host corvanta
	$(TIMED) "browser tests" ctest --preset sanitize -L browser

# corvanta-gui for real under Xvfb (label gui, root) from a g++ build (preset
# desktop: the dev build with line tables only), not the sanitizer one: GTK
# and WebKitGTK are not built with the sanitizers, and the program must be
# tested as users run it. Only the desktop test and what it runs are built
# there. One X session for the one test program; screenshots in
# build/desktop/artifacts/desktop/.
test-desktop: deps
	$(TIMED) "desktop build" cmake --preset desktop
	$(TIMED) "desktop build" cmake --build --preset desktop -j $(JOBS) --target desktop_test
	$(TIMED) "desktop tests" ctest --preset desktop -L gui

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./scripts/bench.sh build/release
	@# Memory and failures after 10,000 short connections through the capture,
	@# with glibc's allocator (root only: it builds network namespaces).
	[ "$$(id -u)" -ne 0 ] || CHURN_COUNT=10000 tests/e2e/faults_test.sh build/release/src/apps/corvanta

clean:
	rm -rf build
