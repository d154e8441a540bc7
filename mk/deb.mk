# The Debian packages, checked as a user of Debian would meet them:
#
#   make test-deb   make deb (debian/, dpkg-buildpackage, in build-deb/), then
#                   lintian on the fresh packages (an error or a warning fails
#                   the run; the informational and pedantic tags are shown),
#                   then tests/install/install_test.sh on them: what each
#                   package holds and depends on, its maintainer scripts, and
#                   the installed example built with pkg-config and with
#                   CMake against the unpacked packages, and
#                   python/check_deb.sh: the Python module imported from its
#                   unpacked package and used. `make test` runs it.
#
# The packaging tools come from scripts/install-deps.sh, which runs first;
# only where it could not install them (no root, no sudo) is the check
# skipped, and it says so.

LINTIAN_FLAGS ?= -I --pedantic --fail-on error,warning

.PHONY: test-deb test-deb-check

test-deb:
	@scripts/install-deps.sh || echo "test-deb: scripts/install-deps.sh could not install everything"
	@if ! command -v dpkg-buildpackage >/dev/null 2>&1 || ! command -v dh >/dev/null 2>&1 || \
	    ! command -v lintian >/dev/null 2>&1; then \
	  echo "test-deb: SKIPPED: dpkg-buildpackage, debhelper or lintian is not installed" \
	       "(scripts/install-deps.sh installs them)"; \
	else \
	  $(MAKE) --no-print-directory deb-build && $(MAKE) --no-print-directory test-deb-check; \
	fi

test-deb-check:
	lintian $(LINTIAN_FLAGS) $(DEB_BUILD_DIR)/*.deb
	@echo "test-deb: lintian $(LINTIAN_FLAGS): no error, no warning"
	tests/install/install_test.sh deb $(DEB_BUILD_DIR) $(DEB_BUILD_DIR)/install-test
	python/check_deb.sh $(DEB_BUILD_DIR) $(DEB_BUILD_DIR)/python-test
