# Two entry points: `make run` builds the three programs and starts the
# service with the bundled config.yaml, `make test` installs what is missing,
# builds and runs every test.
JOBS ?= $(shell nproc)

# Each phase of `make test` is timed (scripts/phase-time.sh); `make test`
# prints the times at the end.
PHASES := build/make-test-phases.txt
# Builds started from make (`make test` runs its steps with -j) pass their
# own -j and are not sub-makes of ours: the jobserver and the directory
# messages are not handed on to them.
TIMED := env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL ./scripts/phase-time.sh $(PHASES)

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

# `make test` builds the sanitizer tree first, then runs its tests, the fuzz
# smoke run and the browser tests; the desktop and Windows suites follow,
# one suite at a time. With more than 2 jobs (JOBS) the desktop and Windows
# trees are built beside the sanitizer tree's tests (they leave cores idle
# while the namespace tests wait on their peers), at the lowest CPU
# priority, so the tests keep the CPU they need, and write to build/logs/
# (the end of the log is printed when one fails). With 2 or fewer every
# phase runs alone, in order: on 2 cores a build beside the browser or
# desktop suite leaves them too little CPU to be worth it. Every suite still
# counts: a failure stops what has not started yet and fails `make test`.
# The report at the end has each phase's own time and the wall time of the
# whole. A network namespace that a suite made and left behind fails it too
# (scripts/test-netns.sh removes it then).
test: test-start
	@status=0; $(MAKE) --no-print-directory -j 2 gate-windows-tests JOBS=$(JOBS) || status=$$?; \
	  ./scripts/test-netns.sh leftovers || status=1; \
	  ./scripts/phase-time.sh --report $(PHASES); exit $$status

test-start:
	@rm -f $(PHASES) build/logs/desktop-build.log build/logs/windows-build.log

# One clang build with AddressSanitizer and UndefinedBehaviorSanitizer runs
# every test but the browser and desktop suites (the namespace tests need
# root) and holds the libFuzzer targets for a bounded smoke run. It has no
# corvanta-gui: the desktop suite runs from the desktop build.
define sanitize_build
$(TIMED) "sanitize build" cmake --preset sanitize
$(TIMED) "sanitize build" cmake --build --preset sanitize -j $(JOBS)
endef
define sanitize_tests
$(TIMED) "sanitize tests" ctest --preset sanitize -j $(JOBS) -LE 'browser|gui'
FUZZ_JOBS=$(JOBS) $(TIMED) "fuzz smoke" ./scripts/fuzz-smoke.sh build/sanitize
endef
test-native: deps
	$(sanitize_build)
	$(sanitize_tests)

# The dashboard in headless Chromium against the control API of the same
# build (dashboard_host and corvanta run), in a network namespace of its own.
# Screenshots for review by eye land in build/sanitize/artifacts/dashboard.
define browser_build
$(TIMED) "browser build" cmake --preset sanitize
$(TIMED) "browser build" cmake --build --preset sanitize -j $(JOBS) --target dashboard_host corvanta
endef
define browser_tests
$(TIMED) "browser tests" ctest --preset sanitize -L browser
endef
test-browser: deps
	$(browser_build)
	$(browser_tests)

# corvanta-gui for real under Xvfb (label gui, root) from a build without
# the sanitizers (preset desktop), not the sanitizer one: GTK and WebKitGTK
# are not built with the sanitizers, and the program must be tested as users
# run it. That build is clang with line tables only and precompiled
# headers: built cold it took 58% of the CPU time of g++ with unity batches.
# Only the desktop test and what it runs are built there. One X session for
# the one test program; screenshots in build/desktop/artifacts/desktop/.
define desktop_build
$(1) $(TIMED) "desktop build" $(2) cmake --preset desktop
$(1) $(TIMED) "desktop build" $(2) cmake --build --preset desktop -j $(JOBS) --target desktop_test
endef
define desktop_tests
$(TIMED) "desktop tests" ctest --preset desktop -L gui
endef
test-desktop: deps
	$(call desktop_build)
	$(desktop_tests)

# The Windows build: corvanta.exe and the portable tests cross-built with
# mingw-w64 (preset windows), the tests and a smoke run of corvanta.exe under
# Wine (see README, "Windows build"). Wine's sockets are the wineserver's, so
# the whole run, server included, goes into a network namespace of its own
# (as root): the smoke run's 127.0.0.1:9090 is free whatever else runs here.
define windows_build
JOBS=$(JOBS) $(1) $(TIMED) "windows build" $(2) cmake --preset windows
$(1) $(TIMED) "windows build" $(2) cmake --build --preset windows -j $(JOBS)
endef
define windows_tests
$(TIMED) "windows tests" ./scripts/own-netns.sh ctest --preset windows -j $(JOBS)
endef
test-windows: deps
	$(call windows_build)
	$(windows_tests)

# The steps of `make test` (run by it with make -j 2): the tests one after
# another (sanitize, fuzz, browser, desktop, Windows); with more than 2 jobs,
# once the sanitizer tree is built, the desktop and then the Windows tree
# built beside them at the lowest priority, each into its log; with 2 or
# fewer each tree is built after the suite before it.
ifeq ($(shell [ "$(JOBS)" -gt 2 ] 2> /dev/null && echo beside),beside)
BACKGROUND = PHASE_OUTPUT=build/logs/$(1)-build.log
LOW := nice -n 19
else
BACKGROUND =
LOW :=
gate-desktop-build: gate-browser
gate-windows-build: gate-desktop-tests
endif
.PHONY: gate-deps gate-sanitize-build gate-sanitize-tests gate-browser gate-desktop-build gate-desktop-tests gate-windows-build gate-windows-tests
gate-deps:
	./scripts/deps.sh test
gate-sanitize-build: gate-deps
	$(sanitize_build)
gate-sanitize-tests: gate-sanitize-build
	$(sanitize_tests)
gate-browser: gate-sanitize-tests
	$(browser_build)
	$(browser_tests)
gate-desktop-build: gate-sanitize-build
	$(call desktop_build,$(call BACKGROUND,desktop),$(LOW))
gate-desktop-tests: gate-desktop-build gate-browser
	$(desktop_tests)
gate-windows-build: gate-desktop-build
	$(call windows_build,$(call BACKGROUND,windows),$(LOW))
gate-windows-tests: gate-windows-build gate-desktop-tests
	$(windows_tests)

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./scripts/bench.sh build/release
	@# Memory and failures after 10,000 short connections through the capture,
	@# with glibc's allocator (root only: it builds network namespaces).
	[ "$$(id -u)" -ne 0 ] || CHURN_COUNT=10000 tests/e2e/faults_test.sh build/release/src/apps/corvanta

clean:
	rm -rf build
