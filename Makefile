# Thin wrapper around CMake. `make` builds everything in Release into build/;
# `make test` builds and runs every test; `make test-sanitize` does the same
# under AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all test test-sanitize bench clean sample

all:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

test: all
	cd build && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZUVEDEZ_SANITIZE=ON -DZUVEDEZ_BENCH=OFF
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS)

bench: all
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-sanitize

# Packs the member file of a sample board made by build/make_board, with a
# stand-in rebuild tool that prints its arguments.
sample: all
	rm -rf build/sample
	build/make_board build/sample --rebuild-stand-in
	cd build/sample && ../zuvedez MEMBER.DAT R
