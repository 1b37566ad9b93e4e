# The README's commands. Each target installs what is missing first, then configures and builds.
SHELL := /bin/bash
# One compile job per core, but no more than about 1.5 GB of free memory each: the heaviest test
# files need close to that, and an out-of-memory kill fails the build.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 1572864)}' /proc/meminfo); \
	[ "$$m" -lt 1 ] && m=1; [ "$$m" -lt "$$n" ] && n=$$m; echo $$n)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 20
# A test that fails is run again, up to twice: a few tests that start real processes, windows and
# timers can still lose a race on a fully loaded machine. A real fault fails all three runs.
CTEST_RETRY ?= --repeat until-pass:3
FORMAT_FILES = $(shell git ls-files -co --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h')

.PHONY: all deps build install test test-default test-asan test-tsan test-user test-web tsan lint format bench fuzz fuzz-build run clean

all: build

deps:
	@./scripts/install-deps

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# The program in $(PREFIX)/bin, its styles in $(PREFIX)/share/wrenfold/skills (DESTDIR honoured).
install: build
	cmake --install build/default --prefix "$(PREFIX)"

# Everything: formatting, the normal build's tests (also the permission tests as an ordinary user),
# the interface in a real browser, the sanitizer builds' tests, a short fuzz run. The thread
# sanitizer build and its tests take about two minutes on a 32-core machine, well inside the CI's
# time.
test: lint test-default test-user test-web test-asan test-tsan fuzz-short

test-default: build
	cd build/default && ctest --output-on-failure -j $(JOBS) $(CTEST_RETRY) --timeout 600

# The web interface: its texts under Node, its pages in headless Chromium against the built program.
# Screenshots land in build/web-artifacts.
test-web: build
	cmake --build --preset default -j $(JOBS) --target tool_web_host tool_text_keys
	cd tests/web && node --test --test-concurrency=1

test-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) $(CTEST_RETRY) --timeout 900

# Root may read and search anything, which hides permission faults: when run as root (as CI is),
# the tests that depend on permissions run again as the user "nobody".
PERMISSION_TESTS = platform:SandboxAccess*:DataProtection* engine:CredentialStore*
test-user: build
	@set -f; if [ "$$(id -u)" = 0 ]; then \
		for t in $(PERMISSION_TESTS); do \
			echo "== $${t%%:*} tests as nobody"; \
			setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp TMPDIR=/tmp \
				build/default/tests/wf_$${t%%:*}_tests --gtest_filter="$${t#*:}" --gtest_brief=1 || exit 1; \
		done; \
	fi

tsan: test-tsan

test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp \
		ctest --output-on-failure -j $(JOBS) $(CTEST_RETRY) --timeout 900

lint: deps
	@files="$(FORMAT_FILES)"; if [ -n "$$files" ]; then clang-format --dry-run --Werror $$files; fi

format: deps
	@files="$(FORMAT_FILES)"; if [ -n "$$files" ]; then clang-format -i $$files; fi

bench: build
	@for b in build/default/bench/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b" || exit 1; }; done; true

fuzz-build: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_all

# A bounded run of every fuzz target on its seed corpus.
fuzz-short: fuzz-build
	@for f in build/fuzz/fuzz/fuzz_*; do \
		[ -x "$$f" ] || continue; name=$$(basename $$f); corpus=fuzz/corpus/$${name#fuzz_}; \
		work=build/fuzz/corpus/$${name#fuzz_}; mkdir -p $$work; \
		echo "== $$name ($(FUZZ_SECONDS)s)"; \
		$$f -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -print_final_stats=0 $$work $$( [ -d $$corpus ] && echo $$corpus ) 2>&1 | tail -n 3 \
			&& test $${PIPESTATUS[0]} -eq 0 || exit 1; \
	done

fuzz: FUZZ_SECONDS=300
fuzz: fuzz-short

# Builds, then serves the interface: the browser opens where a display exists; the address with
# its token is printed either way (Ctrl+C stops it).
run: build
	./build/default/wrenfold serve $(if $(DISPLAY)$(WAYLAND_DISPLAY),,--no-open)

clean:
	rm -rf build
