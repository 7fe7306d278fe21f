# Quick start: `make run` builds and starts the application; `make test` builds and runs every test.
.PHONY: deps run build package package-test test asan-test tsan-test fuzz-build fuzz fuzz-test bench clean

JOBS ?= $(shell nproc)
# ccache keys on paths relative to the checkout, so another clone of the project (CI's, a second
# work tree) reuses what this one compiled.
export CCACHE_BASEDIR ?= $(CURDIR)
# Warnings are errors in continuous integration.
WERROR := $(if $(CI),-DNIMBREL_WERROR=ON,)

deps:
	@scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	build/release/bundle/bin/nimbrel

# The Debian package build/release/nimbrel_<version>_amd64.deb; `sudo apt install ./build/release/nimbrel_*.deb`.
package: build
	cmake --build --preset release --target package

# Checks the package: control fields, file list, lintian, and both programs run from it unpacked.
package-test: package
	scripts/own-network scripts/check-package build/release/nimbrel_*_amd64.deb

# Every test under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded ones under
# ThreadSanitizer, each fuzzer for 20 seconds, and the Debian package. Those that start Nimbrel
# run in a network namespace of their own where they may (scripts/own-network).
test: deps
	$(MAKE) asan-test tsan-test fuzz-test package-test

asan-test:
	cmake --preset asan $(WERROR) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	scripts/own-network ctest --preset asan -j $(JOBS)

tsan-test:
	cmake --preset tsan $(WERROR) >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	scripts/own-network ctest --preset tsan -j $(JOBS) -L threaded

# Fuzzers: half an hour each by default (faults in the readers took minutes to show, not
# seconds); `make fuzz FUZZ_SECONDS=60` for a quick look.
FUZZ_SECONDS ?= 1800
fuzz-build:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers

fuzz: deps fuzz-build
	scripts/run-fuzzers $(FUZZ_SECONDS)

fuzz-test: fuzz-build
	scripts/run-fuzzers 20

bench: build
	scripts/own-network scripts/run-benchmarks build/release

clean:
	rm -rf build
