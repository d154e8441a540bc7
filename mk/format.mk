# The source layout check: every C and C++ file of the library, its tools,
# its interface, its tests, benchmarks and fuzz target is as clang-format
# (.clang-format) writes it. `make format` rewrites them so. The example
# program (examples/) is left out: it keeps the narrower lines of the manual
# page that shows it.
#
#   make format-check   fails, naming the files, when one differs
#   make format         formats them in place
#
# Skipped, with a message, where clang-format is missing.

CLANG_FORMAT ?= clang-format
FORMAT_DIRS = src tools include tests bench fuzz
FORMAT_FILES = $(shell git ls-files -- $(addsuffix /*.cpp,$(FORMAT_DIRS)) \
	$(addsuffix /*.h,$(FORMAT_DIRS)) $(addsuffix /*.c,$(FORMAT_DIRS)) 2>/dev/null)

.PHONY: format format-check

format-check:
	@if ! command -v $(CLANG_FORMAT) >/dev/null 2>&1; then \
	  echo "format-check: $(CLANG_FORMAT) not found; the layout check is skipped"; \
	else \
	  $(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES); \
	fi

format:
	$(CLANG_FORMAT) -i $(FORMAT_FILES)
