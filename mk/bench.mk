# The benchmarks (bench/): the library side by side with the kernel's own
# locks, measured in one run.
#
#   make bench        build in Release (BENCH_BUILD, build-release/), run every
#                     benchmark, write $(BENCH_OUT)/results.json and print the
#                     side-by-side table (bench/report.py)
#   make bench-plot   draw bench/scaling.svg from $(BENCH_OUT)/results.json
#   make bench-doc    write docs/performance.md from $(BENCH_OUT)/results.json
#                     (and the etcd runs beside it): the page's one table
#   make bench BENCH_FILTER='pair|check'   only some of them
#   make bench-wait   only the waiting lock call beside F_SETLKW (wait_*:
#                     hand-over, queue, killed holder, deadlock cycles and
#                     chain; 30 s to a minute, more on a busy machine)
#   make bench-etcd   only the etcd back end beside raw etcd transactions
#                     (section 9; about two minutes)
#
# The etcd back end (bench/EtcdBench.cpp, its own program, built where gRPC
# is found) runs after the rest when BENCH_ETCD is ON, which it is for a
# whole run (no BENCH_FILTER): bench/etcd-runs.sh starts etcd members on
# loopback itself, one and three, with their data on disk and on a tmpfs,
# each setting in a folder of its own that it removes afterwards
# (ETCD_BENCH_DISK, ETCD_BENCH_TMPFS, ETCD_BENCH_MEMBERS move or narrow
# them; XANT_BENCH_ETCD names a cluster already running instead). Without
# etcd or gRPC the section says why and the rest goes on.
#
# The library measured is the one `cmake -S . -B build` configures and
# `cmake --install` puts in place: Release, link-time optimisation, no test
# hooks; only the tests are left out. BENCH_LTO=OFF builds it without
# link-time optimisation (its calls are many small functions in separate
# files, so that costs the pair about a tenth).

BENCH_BUILD ?= build-release
BENCH_OUT ?= build/bench
BENCH_MIN_TIME ?= 0.2
# Each benchmark runs this many times; the table takes the fastest run of a
# time and the median run of a contention rate.
BENCH_REPETITIONS ?= 5
BENCH_FILTER ?= .
BENCH_LTO ?= ON
BENCH_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BENCH_ETCD ?= $(if $(filter .,$(BENCH_FILTER)),ON,OFF)
# Each etcd throughput row takes a second a repetition: fewer of them.
ETCD_BENCH_REPETITIONS ?= 3
ETCD_BENCH_FILTER ?= .
ETCD_BENCH_RUN = bench/etcd-runs.sh $(BENCH_BUILD)/bench/xant_etcd_bench $(BENCH_OUT) \
	--benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_repetitions=$(ETCD_BENCH_REPETITIONS) \
	--benchmark_display_aggregates_only=true --benchmark_filter='$(ETCD_BENCH_FILTER)'
# (-U drops a global setting that an older configuration of the folder
# left in its cache.)
BENCH_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release -DXANT_BUILD_TESTS=OFF -DXANT_BUILD_BENCH=ON \
	-DXANT_LTO=$(BENCH_LTO) -UCMAKE_INTERPROCEDURAL_OPTIMIZATION

.PHONY: bench bench-build bench-plot bench-wait bench-etcd bench-doc

bench-build:
	cmake -S . -B $(BENCH_BUILD) $(BENCH_CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_BUILD) -j$(BENCH_JOBS) --target xant_bench
# (xant_bench depends on xant_etcd_bench where that is built: bench/CMakeLists.txt)

bench: bench-build
	mkdir -p $(BENCH_OUT)
	$(BENCH_BUILD)/bench/xant_bench --benchmark_min_time=$(BENCH_MIN_TIME) \
	  --benchmark_repetitions=$(BENCH_REPETITIONS) --benchmark_display_aggregates_only=true \
	  --benchmark_filter='$(BENCH_FILTER)' \
	  --benchmark_out=$(BENCH_OUT)/results.json --benchmark_out_format=json
ifeq ($(BENCH_ETCD),ON)
	$(ETCD_BENCH_RUN)
endif
	@echo
	@echo "Command: make bench ($(BENCH_BUILD)/bench/xant_bench --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_repetitions=$(BENCH_REPETITIONS)), LTO $(BENCH_LTO)"
	python3 bench/report.py $(if $(filter ON,$(BENCH_ETCD)),--etcd-runs $(BENCH_OUT)) \
	  $(BENCH_OUT)/results.json

bench-etcd: bench-build
	$(ETCD_BENCH_RUN)
	@echo
	@echo "Command: make bench-etcd (bench/etcd-runs.sh, --benchmark_min_time=$(BENCH_MIN_TIME) --benchmark_repetitions=$(ETCD_BENCH_REPETITIONS))"
	python3 bench/report.py --etcd-runs $(BENCH_OUT)

bench-wait:
	$(MAKE) bench BENCH_FILTER='^wait_'

# The plot is drawn beside the data first, so that a failed one leaves
# bench/scaling.svg as it was.
bench-plot:
	python3 bench/report.py --scaling-data $(BENCH_OUT)/scaling.dat $(BENCH_OUT)/results.json
	gnuplot -e "datafile='$(BENCH_OUT)/scaling.dat'; outfile='$(BENCH_OUT)/scaling.svg'" bench/plot.gp
	cp $(BENCH_OUT)/scaling.svg bench/scaling.svg
	@echo "bench/scaling.svg drawn from $(BENCH_OUT)/results.json"

# The page of figures is made from a run, never edited by hand: its text is
# bench/performance.md.in, its table the one report.py prints. Run `make
# bench` first; BENCH_DOC_COMMAND says on the page how the run was made.
# The page is written beside its place first, so that a failed report
# leaves the page as it was.
BENCH_DOC ?= docs/performance.md
BENCH_DOC_COMMAND ?= make bench (xant_bench --benchmark_min_time=$(BENCH_MIN_TIME) \
	--benchmark_repetitions=$(BENCH_REPETITIONS)), LTO $(BENCH_LTO)

bench-doc:
	python3 bench/report.py --page bench/performance.md.in --command '$(BENCH_DOC_COMMAND)' \
	  $(if $(wildcard $(BENCH_OUT)/etcd-*),--etcd-runs $(BENCH_OUT)) \
	  $(BENCH_OUT)/results.json > $(BENCH_DOC).new
	mv $(BENCH_DOC).new $(BENCH_DOC)
	@echo "$(BENCH_DOC) made from $(BENCH_OUT)/results.json"
