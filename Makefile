# Quick start: `make run` builds and starts the application; `make test` builds and runs every test.
.PHONY: deps run build test asan-test tsan-test bench fuzz clean

JOBS ?= $(shell nproc)
# Warnings are errors in continuous integration.
WERROR := $(if $(CI),-DNIMBREL_WERROR=ON,)

deps:
	@scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	build/release/bundle/bin/nimbrel

# Every test under AddressSanitizer + UndefinedBehaviorSanitizer, then the threaded ones under
# ThreadSanitizer.
test: deps
	$(MAKE) asan-test tsan-test

asan-test:
	cmake --preset asan $(WERROR) >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan-test:
	cmake --preset tsan $(WERROR) >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -L threaded

bench: build
	scripts/run-benchmarks build/release

clean:
	rm -rf build
