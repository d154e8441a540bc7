# The crash chaos run (tests/chaos/): worker processes killed at random while
# they use the library. `make test` runs it for 20 seconds with everything
# else; `make chaos` runs it alone, CHAOS_SECONDS long, and prints its
# figures:
#
#   CHAOS_SECONDS=600 make chaos
#
# CHAOS_WORKERS, CHAOS_FILES, CHAOS_HANG_MS and CHAOS_SEED pass through the
# environment as well (tests/chaos/ChaosRun.cpp says what they do).

CHAOS_SECONDS ?= 120

.PHONY: chaos

chaos: build
	CHAOS_SECONDS=$(CHAOS_SECONDS) ctest --test-dir $(BUILD_DIR) -L chaos -V \
	  --timeout $$(( $(CHAOS_SECONDS) + 600 ))
