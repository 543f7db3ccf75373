# Thin wrapper around CMake. `make` builds everything in Release into build/;
# `make test` builds and runs every test; `make test-sanitize` does the same
# under AddressSanitizer and UndefinedBehaviorSanitizer in build-sanitize/.
# `make demo` packs a demo board in every mode; `make install PREFIX=P`
# installs the programs and their manual pages under P.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

.PHONY: all deps test test-sanitize bench bench-index clean sample fuzz demo install

all:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS)

# Installs what a fresh Debian machine lacks (says what; nothing when all
# is there).
deps:
	tools/install-deps

test: deps
	$(MAKE) all
	cd build && ctest --output-on-failure -j $(JOBS)

# The demo board in build/demo packed in every mode, twice, then checked.
demo: deps
	$(MAKE) all
	tools/run-demo build

install: all
	cmake --install build --prefix "$(PREFIX)"

test-sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZUVEDEZ_SANITIZE=ON -DZUVEDEZ_BENCH=OFF
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS)

# Packs and rebuilds on sample boards of three sizes against cp and sqlite3,
# then the index benchmark; the table goes to bench/RESULTS.md (bench/run
# says which variables it takes). bench-index runs the benchmarks alone.
bench:
	JOBS=$(JOBS) bench/run

bench-index: all
	@for b in build/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

# Feeds damaged index nodes to the key lookups and changes, then damaged
# areas to the variable-length record operations, for FUZZ_SECONDS each
# (clang with libFuzzer; corpora and findings in build-fuzz/).
FUZZ_SECONDS ?= 60
fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DZUVEDEZ_FUZZ=ON -DZUVEDEZ_TESTS=OFF -DZUVEDEZ_BENCH=OFF
	cmake --build build-fuzz --target damaged_index_fuzz damaged_variable_fuzz -j $(JOBS)
	mkdir -p build-fuzz/corpus build-fuzz/vcorpus
	cd build-fuzz && ./tests/fuzz/damaged_index_fuzz $$PWD/corpus -max_total_time=$(FUZZ_SECONDS) -timeout=5 -max_len=1100 -artifact_prefix=$$PWD/
	cd build-fuzz && ./tests/fuzz/damaged_variable_fuzz $$PWD/vcorpus -max_total_time=$(FUZZ_SECONDS) -timeout=5 -max_len=2100 -artifact_prefix=$$PWD/v-

clean:
	rm -rf build build-sanitize build-fuzz

# Packs the member file of a sample board made by build/make_board and hands
# over to the rebuild tool build/divadava, which rebuilds its index.
sample: all
	rm -rf build/sample
	build/make_board build/sample
	cd build/sample && PATH="$(CURDIR)/build:$$PATH" ../zuvedez MEMBER.DAT R
