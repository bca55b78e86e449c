# SPDX-License-Identifier: BSD-2-Clause
# Thin wrapper over the CMake presets.
PRESET ?= default

.PHONY: all build run test sanitize fuzz bench deb clean
all: build

build:
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

# The tool's main job: list, in XML, the system's trusted certificates.
# Only the tool (and the library it links) is built; build messages go to
# standard error, so standard output is the document.
run:
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) --target x509tool >&2
	@./build/$(PRESET)/certtool/x509tool -X /etc/ssl/certs

test: build
	ctest --preset $(PRESET)

sanitize:
	$(MAKE) test PRESET=sanitize

fuzz:
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz
	bash fuzz/run

bench:
	cmake --preset bench >/dev/null
	cmake --build --preset bench
	bash bench/run

# Debian packages x509tool, libmarlock1 and libmarlock-dev, with the source
# package (orig tarball, .dsc, .changes), in build/deb/packages/. The tree is
# copied first, so that the build neither writes into it nor leaves its
# results next to it.
DEB_VERSION = $(shell dpkg-parsechangelog -l debian/changelog -SVersion)
DEB_UPSTREAM = $(firstword $(subst -, ,$(DEB_VERSION)))
DEB_SRC = build/deb/src/x509tool-$(DEB_UPSTREAM)
deb:
	rm -rf build/deb
	mkdir -p $(DEB_SRC) build/deb/packages
	tar -c --exclude='./build*' --exclude='./obj-*' --exclude=./.git . | tar -x -C $(DEB_SRC)
	tar -C build/deb/src -cJf build/deb/src/x509tool_$(DEB_UPSTREAM).orig.tar.xz \
	  --exclude=x509tool-$(DEB_UPSTREAM)/debian x509tool-$(DEB_UPSTREAM)
	cd $(DEB_SRC) && dpkg-buildpackage -us -uc $(DPKG_BUILDPACKAGE_ARGS)
	find build/deb/src -maxdepth 1 -type f -exec mv -t build/deb/packages {} +

clean:
	rm -rf build
