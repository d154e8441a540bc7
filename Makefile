# Entry points for people and CI. The build itself is CMake's; these targets
# only give it one configuration in build/ and run what was built.
#
#   make demo    build, then show the library at work
#   make test    build, then run the whole test suite
#   make deb     build the Debian packages in build-deb/packages
#   make deps    install the missing Debian packages
#   make build   configure build/ and build everything
#   make clean   remove build/

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps build test test-extra demo deb clean

all: build

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The extra suites (sanitizer builds, the fuzz smoke run; mk/*.mk) run
# first; the main suite's ctest runs last, so its summary line ends the
# output and its failure is the target's failure.
test: build test-extra
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# test-extra (the sanitizer suites and the fuzz smoke run) is defined in
# mk/sanitize.mk.

demo: build
	@if [ -x $(BUILD_DIR)/tools/xantctl ]; then \
	  $(BUILD_DIR)/tools/xantctl demo; \
	else \
	  $(BUILD_DIR)/examples/xant_example; \
	fi

# The packages are made in a build of their own, configured for /usr: the
# library folder is then Debian's multiarch one (lib/x86_64-linux-gnu), and
# build/ keeps its own prefix for `cmake --install build`.
DEB_BUILD_DIR ?= build-deb

deb: deps
	cmake -S . -B $(DEB_BUILD_DIR) -DCMAKE_INSTALL_PREFIX=/usr -DXANT_BUILD_TESTS=OFF \
	  -DXANT_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(DEB_BUILD_DIR) -j$(JOBS)
	cd $(DEB_BUILD_DIR) && cpack -G DEB
	@ls -1 $(DEB_BUILD_DIR)/packages/*.deb

clean:
	rm -rf $(BUILD_DIR) $(DEB_BUILD_DIR)

# ---- Further targets -------------------------------------------------------
# Benchmarks (bench), fuzzing (fuzz), the cross-process chaos runs (chaos) and
# the sanitizer builds are defined in the fragments of mk/, included here.
-include mk/*.mk
