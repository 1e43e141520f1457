# Entry points for a new user; README.md explains them.
#   make demo    record two instrumented loops with the recorder service, then summarise
#   make test    every test, in the optimised build and under AddressSanitizer + UBSan
#   make bench   the benchmarks with their ratios (never part of `make test`)
# Every target first runs scripts/bootstrap.sh, which installs what is missing and is quick
# when nothing is.

SHELL := /bin/bash
JOBS ?= $(shell nproc)
RECORDINGS ?= recordings
DEMO_SECONDS ?= 10
TEST_PRESETS ?= release asan

PRESETS := release debug asan tsan
BUILDS := $(addprefix build-,$(PRESETS))

.PHONY: demo test bench setup $(BUILDS)

setup:
	@bash scripts/bootstrap.sh

# Always rerun: ninja makes an up-to-date build cheap.
$(BUILDS): build-%: setup
	@cmake --preset $* >/dev/null
	@cmake --build --preset $* -j $(JOBS)

demo: build-release
	@DEMO_SECONDS=$(DEMO_SECONDS) RECORDINGS=$(abspath $(RECORDINGS)) bash scripts/demo.sh

test: $(addprefix build-,$(TEST_PRESETS))
	@set -e; for preset in $(TEST_PRESETS); do \
	    echo "== tests: $$preset"; \
	    ctest --preset $$preset -j $(JOBS); \
	done

bench: build-release
	@./build/release/bench/probe_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
