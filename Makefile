# Entry points for a new user; README.md explains them.
#   make demo    record two instrumented loops with the recorder service, then summarise
#   make test    every test, in the optimised build and under AddressSanitizer + UBSan, and
#                the tests of code that runs threads under ThreadSanitizer
#   make bench   the benchmarks with their ratios (never part of `make test`)
#   make fuzz    each libFuzzer program for FUZZ_SECONDS on a copy of its corpus
#   make stress  the load test: hundreds of 1 kHz probes into one recorder (tests/stress)
#   make lint    clang-tidy over the sources and the format of the last change (part of test)
# Every target first runs scripts/bootstrap.sh, which installs what is missing and is quick
# when nothing is.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
RECORDINGS ?= recordings
DEMO_SECONDS ?= 10
TEST_PRESETS ?= release asan
FUZZ_SECONDS ?= 60
# The recorder fuzzer writes and syncs files for every input; a memory-backed folder keeps
# the disk from setting its pace.
FUZZ_TMPDIR ?= $(if $(wildcard /dev/shm),/dev/shm,/tmp)
FUZZERS := parser recorder_stream footer migrate

PRESETS := release debug asan tsan
BUILDS := $(addprefix build-,$(PRESETS))

.PHONY: demo test lint bench stress fuzz build-fuzz build-threads setup $(BUILDS)

setup:
	@bash scripts/bootstrap.sh

# CI=1 (set by .ci/run) turns warnings in the project's own code into errors.
WERROR := -DQUORL_WARNINGS_AS_ERRORS=$(if $(CI),ON,OFF)

# Always rerun: ninja makes an up-to-date build cheap.
$(BUILDS): build-%: setup
	@cmake --preset $* $(WERROR) >/dev/null
	@cmake --build --preset $* -j $(JOBS)

demo: build-release
	@DEMO_SECONDS=$(DEMO_SECONDS) RECORDINGS=$(abspath $(RECORDINGS)) bash scripts/demo.sh

test: $(addprefix build-,$(TEST_PRESETS)) build-threads
	@set -e; for preset in $(TEST_PRESETS); do \
	    echo "== tests: $$preset"; \
	    ctest --preset $$preset -j $(JOBS); \
	done
	@echo "== tests: tsan (threads)"
	@ctest --preset tsan -j $(JOBS) -L threads

# Only what has threads is built under ThreadSanitizer.
# Not with warnings as errors: GCC 12's warnings under ThreadSanitizer are not checked yet.
build-threads: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target viewer_test analysis_test

lint: build-release
	@ctest --preset release -L lint --output-on-failure

bench: build-release
	@/usr/bin/python3 bench/run_all.py --build build/release

stress: build-release
	@./build/release/tests/stress/recorder_stress
	@./build/release/tests/stress/recorder_stress --blackbox

build-fuzz: setup
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

# The committed corpus is copied into build/fuzz/corpus, where what the runs find accumulates;
# it changes in the repository only when someone minimises and copies it back.
fuzz: build-fuzz
	@set -e; for name in $(FUZZERS); do \
	    corpus=build/fuzz/corpus/$$name; log=build/fuzz/$$name.log; \
	    mkdir -p $$corpus; cp tests/fuzz/corpus/$$name/* $$corpus/; \
	    echo "== fuzz: $$name for $(FUZZ_SECONDS) s"; \
	    if ! TMPDIR=$(FUZZ_TMPDIR) ./build/fuzz/tests/fuzz/$${name}_fuzz \
	            -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=build/fuzz/$$name- \
	            $$corpus 2>$$log; then \
	        tail -n 60 $$log; echo "$$name: finding saved as build/fuzz/$$name-*"; exit 1; \
	    fi; \
	    sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/'"$$name"': \1 runs in \2 s/p' $$log; \
	done
