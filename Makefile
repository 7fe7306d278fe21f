# Quick start: `make run` builds and starts the application; `make test` builds and runs every test.
.PHONY: deps run build test tsan bench clean

JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	build/release/bundle/bin/nimbrel

test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -L threaded

bench: build
	scripts/run-benchmarks build/release

clean:
	rm -rf build
