# Entry points for people and CI. The build itself is CMake's; these targets
# only give it one configuration in build/ and run what was built.
#
#   make demo    build the library and xantctl, then show the library at work
#   make test    build, then run the whole test suite
#   make deb     build the Debian packages in build-deb/
#   make deps    install the missing Debian packages
#   make build   configure build/ and build everything
#   make clean   remove build/

BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps build test test-extra demo deb deb-build clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The extra suites (sanitizer builds, the fuzz smoke run, the Debian
# packages and lintian; mk/*.mk) run first; the main suite's ctest runs
# last, so its summary line ends the output and its failure is the target's
# failure.
test: build test-extra test-deb
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j$(JOBS)

# test-extra (the sanitizer suites and the fuzz smoke run) is defined in
# mk/sanitize.mk.

# The demo needs only the library and xantctl: those two are built (about
# half the time of the whole tree), with cmake's own output kept in a log
# that is shown when the build fails. `make test` still builds everything.
DEMO_LOG = $(BUILD_DIR)/demo-build.log

demo: deps
	@mkdir -p $(BUILD_DIR)
	@echo "demo: building the library and xantctl in $(BUILD_DIR)/ ($(DEMO_LOG))"
	@{ cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS) && \
	   cmake --build $(BUILD_DIR) -j$(JOBS) --target xantctl; } >$(DEMO_LOG) 2>&1 || \
	  { tail -n 40 $(DEMO_LOG); echo "demo: the build failed; see $(DEMO_LOG)"; exit 1; }
	@$(BUILD_DIR)/tools/xantctl demo

# The Debian packages are made by dpkg-buildpackage from debian/ (binary
# packages only, unsigned), in a copy of the source tree under
# $(DEB_BUILD_DIR)/src: dpkg-buildpackage writes its packages beside the tree
# it builds, so they land in $(DEB_BUILD_DIR), never outside the checkout.
# The build folders and the version control data are not copied.
DEB_BUILD_DIR ?= build-deb

deb: deps
	@$(MAKE) --no-print-directory deb-build

deb-build:
	rm -rf $(DEB_BUILD_DIR)
	mkdir -p $(DEB_BUILD_DIR)/src
	tar -cf - --exclude='./build*' --exclude=./.git . | tar -xf - -C $(DEB_BUILD_DIR)/src
	cd $(DEB_BUILD_DIR)/src && dpkg-buildpackage -b -uc -us -j$(JOBS) >../build.log 2>&1 || \
	  { tail -n 40 ../build.log; echo "dpkg-buildpackage failed: $(DEB_BUILD_DIR)/build.log"; exit 1; }
	@ls -1 $(DEB_BUILD_DIR)/*.deb

clean:
	rm -rf $(BUILD_DIR) $(DEB_BUILD_DIR)

# ---- Further targets -------------------------------------------------------
# Benchmarks (bench), fuzzing (fuzz), the cross-process chaos runs (chaos) and
# the sanitizer builds are defined in the fragments of mk/, included here.
-include mk/*.mk
