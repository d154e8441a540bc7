# The fuzz target of the database file (fuzz/), built with clang in a
# configuration of its own.
#
#   make fuzz                   build, then fuzz for FUZZ_SECONDS (300)
#   make fuzz FUZZ_SECONDS=3600
#   make fuzz-smoke             60 seconds on the corpus; skipped without clang
#   make fuzz-corpus            remake the seeds in fuzz/corpus/ from workloads
#
# New inputs go to $(FUZZ_BUILD)/corpus, which `make fuzz` keeps from run to
# run (the smoke run starts afresh in $(FUZZ_BUILD)/smoke-corpus each time),
# never into fuzz/corpus/ (the committed seeds); crashes and hangs go to
# $(FUZZ_BUILD)/artifacts/. A run that finds one fails and names the file;
# replay it with
#   $(FUZZ_BUILD)/fuzz/DatabaseImageFuzzer <file>

FUZZ_BUILD ?= build-fuzz
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 60
FUZZ_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Extra libFuzzer flags, e.g. FUZZ_FLAGS=-fork=2.
FUZZ_FLAGS ?=

FUZZ_TARGET := $(FUZZ_BUILD)/fuzz/DatabaseImageFuzzer
FUZZ_SEEDS := fuzz/corpus
# Inputs that once crashed or hung the library, replayed by every run.
FUZZ_REGRESSIONS := fuzz/regressions
# An image (64 KiB) and a script; a hang is any input that runs for this long.
FUZZ_RUN_FLAGS := -max_len=66560 -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
	-artifact_prefix=$(FUZZ_BUILD)/artifacts/

# Whether clang can build a libFuzzer program at all.
FUZZ_PROBE = printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
	| $(FUZZ_CXX) -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1

.PHONY: fuzz fuzz-build fuzz-smoke fuzz-corpus

fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DXANT_FUZZ=ON -DXANT_SANITIZE=address,undefined \
	  -DCMAKE_C_FLAGS=-fno-sanitize-recover=undefined \
	  -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined \
	  -DXANT_BUILD_TESTS=OFF -DXANT_BUILD_BENCH=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j$(FUZZ_JOBS) --target DatabaseImageFuzzer MakeSeedCorpus

fuzz: fuzz-build
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts
	$(FUZZ_TARGET) $(FUZZ_RUN_FLAGS) -max_total_time=$(FUZZ_SECONDS) $(FUZZ_FLAGS) \
	  $(FUZZ_BUILD)/corpus $(FUZZ_SEEDS) $(FUZZ_REGRESSIONS)

fuzz-smoke:
	@if ! command -v $(FUZZ_CXX) >/dev/null 2>&1 || ! $(FUZZ_PROBE); then \
	  echo "fuzz-smoke: skipped ($(FUZZ_CXX) with libFuzzer not available)"; \
	else \
	  rm -rf $(FUZZ_BUILD)/smoke-corpus && \
	  mkdir -p $(FUZZ_BUILD)/smoke-corpus $(FUZZ_BUILD)/artifacts && \
	  if ! $(MAKE) --no-print-directory fuzz-build >$(FUZZ_BUILD)/fuzz-build.log 2>&1; then \
	    tail -40 $(FUZZ_BUILD)/fuzz-build.log; \
	    echo "fuzz-smoke: FAILED to build (log: $(FUZZ_BUILD)/fuzz-build.log)"; exit 1; \
	  fi && \
	  echo "fuzz-smoke: $(FUZZ_SMOKE_SECONDS) s of DatabaseImageFuzzer" && \
	  $(FUZZ_TARGET) $(FUZZ_RUN_FLAGS) -max_total_time=$(FUZZ_SMOKE_SECONDS) \
	    $(FUZZ_BUILD)/smoke-corpus $(FUZZ_SEEDS) $(FUZZ_REGRESSIONS) \
	    >$(FUZZ_BUILD)/fuzz-smoke.log 2>&1; \
	  status=$$?; \
	  grep -E '^(stat::|#[0-9]+.*DONE|INFO: seed corpus)' $(FUZZ_BUILD)/fuzz-smoke.log; \
	  if [ $$status -ne 0 ]; then \
	    tail -60 $(FUZZ_BUILD)/fuzz-smoke.log; \
	    echo "fuzz-smoke: FAILED (log: $(FUZZ_BUILD)/fuzz-smoke.log)"; exit 1; \
	  fi; \
	fi

fuzz-corpus: fuzz-build
	rm -rf $(FUZZ_SEEDS) && mkdir -p $(FUZZ_SEEDS)
	$(FUZZ_BUILD)/fuzz/MakeSeedCorpus $(FUZZ_SEEDS)
