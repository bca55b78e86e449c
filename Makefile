# Thin wrapper over the CMake presets.
PRESET ?= default

.PHONY: all build run test sanitize fuzz bench clean
all: build

build:
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET)

# The tool's main job: list, in XML, the system's trusted certificates.
# Build messages go to standard error, so standard output is the document.
run:
	@$(MAKE) --no-print-directory build >&2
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

clean:
	rm -rf build
