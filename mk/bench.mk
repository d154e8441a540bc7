# The benchmarks (bench/): the library side by side with the kernel's own
# locks, measured in one run.
#
#   make bench        build in Release (BENCH_BUILD, build-release/), run every
#                     benchmark, write $(BENCH_OUT)/results.json and print the
#                     side-by-side table (bench/report.py)
#   make bench-plot   draw bench/scaling.svg from $(BENCH_OUT)/results.json
#   make bench BENCH_FILTER='pair|check'   only some of them
#
# The library is built with link-time optimisation (BENCH_LTO=OFF builds it
# without): its calls are many small functions in separate files, and a
# file server gets the figures of the table only from such a build.

BENCH_BUILD ?= build-release
BENCH_OUT ?= build/bench
BENCH_MIN_TIME ?= 0.2
# Each benchmark runs this many times; the table takes the fastest run of a
# time and the median run of a contention rate.
BENCH_REPETITIONS ?= 5
BENCH_FILTER ?= .
BENCH_LTO ?= ON
BENCH_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BENCH_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DXANT_TEST_HOOKS=OFF -DXANT_BUILD_TESTS=OFF \
	-DXANT_BUILD_BENCH=ON -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=$(BENCH_LTO)

.PHONY: bench bench-build bench-plot

bench-build:
	cmake -S . -B $(BENCH_BUILD) $(BENCH_CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD) -j$(BENCH_JOBS) --target xant_bench

bench: bench-build
	mkdir -p $(BENCH_OUT)
	$(BENCH_BUILD)/bench/xant_bench --benchmark_min_time=$(BENCH_MIN_TIME) \
	  --benchmark_repetitions=$(BENCH_REPETITIONS) --benchmark_display_aggregates_only=true \
	  --benchmark_filter='$(BENCH_FILTER)' \
	  --benchmark_out=$(BENCH_OUT)/results.json --benchmark_out_format=json
	@echo
	@echo "Command: make bench ($(BENCH_BUILD)/bench/xant_bench --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_repetitions=$(BENCH_REPETITIONS)), LTO $(BENCH_LTO)"
	python3 bench/report.py $(BENCH_OUT)/results.json

bench-plot:
	python3 bench/report.py --scaling-data $(BENCH_OUT)/scaling.dat $(BENCH_OUT)/results.json
	gnuplot -e "datafile='$(BENCH_OUT)/scaling.dat'; outfile='bench/scaling.svg'" bench/plot.gp
	@echo "bench/scaling.svg drawn from $(BENCH_OUT)/results.json"
