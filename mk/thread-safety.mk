# The thread-safety check: the library and the tools compiled with clang++
# and -Wthread-safety -Werror, so that every lock requirement written in the
# types (src/db/ThreadAnnotations.h) is checked at each call. Compile only,
# in a build folder of its own; nothing runs. The tests are left out: they
# take and give back the library's locks by hand, one level at a time.
#
#   make check-thread-safety   (build-tsa/)
#
# Skipped, with a message, where clang++ is missing.

TSA_BUILD ?= build-tsa
TSA_JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TSA_CXX ?= clang++
TSA_CC ?= clang

.PHONY: check-thread-safety

check-thread-safety:
	@if ! command -v $(TSA_CXX) >/dev/null 2>&1; then \
	  echo "check-thread-safety: $(TSA_CXX) not found; the thread-safety check is skipped"; \
	else \
	  cmake -S . -B $(TSA_BUILD) -DCMAKE_C_COMPILER=$(TSA_CC) -DCMAKE_CXX_COMPILER=$(TSA_CXX) \
	    -DXANT_BUILD_TESTS=OFF -DXANT_BUILD_BENCH=OFF -DXANT_LTO=OFF \
	    "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror" >/dev/null && \
	  cmake --build $(TSA_BUILD) -j$(TSA_JOBS); \
	fi
