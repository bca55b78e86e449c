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

# Debian packages x509tool, libmarlock1 and libmarlock-dev in
# build/deb/packages/.
deb:
	cmake --preset deb >/dev/null
	cmake --build --preset deb
	cpack --preset deb

clean:
	rm -rf build
