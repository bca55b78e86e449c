# SPDX-License-Identifier: BSD-2-Clause
# Thin wrapper over the CMake presets. run, test, sanitize, coverage, fuzz,
# bench, mutate and deb first make sure the packages they need are
# installed (.ci/deps).
PRESET ?= default

# The package groups of .ci/packages each preset needs.
deps_default := build
deps_ci := build
deps_sanitize := build
deps_clang := build clang
deps_fuzz := build clang
deps_coverage := build coverage
deps_bench := build bench
deps_mutate := build mutate
deps = @bash .ci/deps $(or $(deps_$(1)),build)

.PHONY: all build run test sanitize coverage fuzz bench mutate deb clean
all: build

build:
	$(call deps,$(PRESET))
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

# The tool's main job: list, in XML, the system's trusted certificates.
# Only the tool (and the library it links) is built; build messages go to
# standard error, so standard output is the document.
run:
	$(call deps,$(PRESET))
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) --target x509tool >&2
	@./build/$(PRESET)/certtool/x509tool -X /etc/ssl/certs

test: build
	ctest --preset $(PRESET)

sanitize:
	$(MAKE) test PRESET=sanitize

# Line and branch coverage of lib/ and certtool/ by the whole test suite
# (tests/coverage), from a GCC build with coverage counters.
coverage:
	$(call deps,coverage)
	cmake --preset coverage >/dev/null
	cmake --build --preset coverage
	bash tests/coverage

fuzz:
	$(call deps,fuzz)
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	bash fuzz/run

bench:
	$(call deps,bench)
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	bash bench/run

# A seeded sample of mutants of the product code, each built and tested in
# a private copy of the tree under build/mutate/ (tests/mutate/mutate.py):
# prints the table, kept in build/mutate/mutants.tsv, and the score.
# MUTATE_JOBS empty: half the CPUs. MUTATE_ARGS adds options (--file, ...).
MUTATE_COUNT ?= 20
MUTATE_SEED ?= 1
MUTATE_JOBS ?=
MUTATE_ARGS ?=
mutate:
	$(call deps,mutate)
	python3 tests/mutate/mutate.py --count $(MUTATE_COUNT) --seed $(MUTATE_SEED) \
	  $(if $(MUTATE_JOBS),--jobs $(MUTATE_JOBS)) $(MUTATE_ARGS)

# Debian packages x509tool, libmarlock1 and libmarlock-dev, with the source
# package (orig tarball, .dsc, .changes), in build/deb/packages/. The tree is
# copied first, so that the build neither writes into it nor leaves its
# results next to it.
#
# The source package depends only on the files' names and contents: the
# copy's modes are made the same whatever the umask of the checkout (the
# debian tarball takes them from there), and the orig tarball is sorted,
# owned by 0, dated by the changelog and compressed by one thread.
DEB_VERSION = $(shell dpkg-parsechangelog -l debian/changelog -SVersion)
DEB_DATE = $(shell dpkg-parsechangelog -l debian/changelog -STimestamp)
DEB_UPSTREAM = $(firstword $(subst -, ,$(DEB_VERSION)))
DEB_SRC = build/deb/src/x509tool-$(DEB_UPSTREAM)
DEB_TAR = tar --sort=name --mtime=@$(DEB_DATE) --owner=0 --group=0 --numeric-owner \
  --mode=u=rwX,go=rX --format=gnu
deb:
	$(call deps,deb)
	rm -rf build/deb
	mkdir -p $(DEB_SRC) build/deb/packages
	tar -c --exclude='./build*' --exclude='./obj-*' --exclude=./.git . | tar -x -C $(DEB_SRC)
	chmod -R u=rwX,go=rX $(DEB_SRC)
	$(DEB_TAR) -C build/deb/src -cf build/deb/src/x509tool_$(DEB_UPSTREAM).orig.tar \
	  --exclude=x509tool-$(DEB_UPSTREAM)/debian x509tool-$(DEB_UPSTREAM)
	xz -6 -T1 build/deb/src/x509tool_$(DEB_UPSTREAM).orig.tar
	cd $(DEB_SRC) && dpkg-buildpackage -us -uc $(DPKG_BUILDPACKAGE_ARGS)
	find build/deb/src -maxdepth 1 -type f -exec mv -t build/deb/packages {} +

clean:
	rm -rf build
