# The test suite under the sanitizers, each in a build folder of its own:
#
#   make test-asan    the whole suite, -fsanitize=address,undefined (build-asan/)
#   make test-tsan    the thread tests, -fsanitize=thread (build-tsan/)
#   make test-extra   the layout check (format.mk), the clang thread-safety
#                     check (thread-safety.mk), both sanitizer suites,
#                     then 60 s of the fuzz target (fuzz.mk); `make test` runs
#                     it before the main suite
#
# Any report fails the run: ASan and UBSan halt on the first error (UBSan is
# also compiled not to recover), TSan exits non-zero on a race. The valgrind
# tests (label "valgrind") are left out: valgrind cannot run sanitized code.

SAN_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# ctest's parallel runs; CI has two cores.
SAN_CTEST_JOBS ?= 2
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The tests of threads: gtest suites named Threads* or ThreadMutex*, and any
# ctest name with Thread in it, but those of the etcd back end: its gRPC
# threads are not instrumented, and its tests fork the processes they
# command after those threads have started, which the thread sanitizer
# refuses.
TSAN_TESTS ?= Thread
# Only the test programs that hold such tests are built for TSan: the files
# with a test whose name mentions Thread (everything, should none be found).
TSAN_TARGETS ?= $(basename $(notdir $(shell grep -rlE --exclude-dir=etcd \
	'^(TEST|TEST_F|TEST_P|TYPED_TEST)[(][^)]*Thread' tests --include='*Test.cpp' 2>/dev/null)))
# Per-test limit for tests without one of their own (seconds).
SAN_TEST_TIMEOUT ?= 600

SAN_CMAKE_FLAGS := -DXANT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Set for the sanitized runs only.
SAN_ASAN_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
SAN_TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# TSan's shadow memory needs the address layout it knows: kernels that
# randomise mappings with more bits than it expects make it fail at start,
# so its runs go without address randomisation where setarch can do that.
SAN_TSAN_LAUNCH := $(shell command -v setarch >/dev/null 2>&1 && setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)

.PHONY: test-extra test-asan test-tsan

# One after the other, whatever -j the caller gave: each uses every core.
test-extra:
	$(MAKE) --no-print-directory format-check
	$(MAKE) --no-print-directory check-thread-safety
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory fuzz-smoke

test-asan:
	cmake -S . -B $(ASAN_BUILD) $(SAN_CMAKE_FLAGS) -DXANT_SANITIZE=address,undefined \
	  -DCMAKE_C_FLAGS=-fno-sanitize-recover=undefined \
	  -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined >/dev/null
	cmake --build $(ASAN_BUILD) -j$(SAN_JOBS)
	$(SAN_ASAN_ENV) ctest --test-dir $(ASAN_BUILD) -j$(SAN_CTEST_JOBS) -LE valgrind --timeout $(SAN_TEST_TIMEOUT) \
	  --output-on-failure

test-tsan:
	cmake -S . -B $(TSAN_BUILD) $(SAN_CMAKE_FLAGS) -DXANT_SANITIZE=thread >/dev/null
	cmake --build $(TSAN_BUILD) -j$(SAN_JOBS) $(if $(TSAN_TARGETS),--target $(TSAN_TARGETS))
	$(SAN_TSAN_ENV) $(SAN_TSAN_LAUNCH) ctest --test-dir $(TSAN_BUILD) -j$(SAN_CTEST_JOBS) -R '$(TSAN_TESTS)' -LE 'valgrind|etcd' \
	  --timeout $(SAN_TEST_TIMEOUT) --output-on-failure --no-tests=ignore
