# The two commands of the README:
#   make demo   installs what is missing, builds, and serves the test pattern on port 12345
#   make check  installs what is missing, builds, and runs every test (also under
#               AddressSanitizer + UndefinedBehaviorSanitizer, under ThreadSanitizer, and the
#               DNS decoder's fuzzer; then cross-built for arm64 and armhf and run under qemu)
.PHONY: demo check deps configure build test sanitize tsan fuzz clean

JOBS ?= $(shell nproc)

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B build -DKAVRA_WERROR=ON

build: configure
	cmake --build build -j $(JOBS)

# The demo needs the server alone, not the tests.
demo: configure
	cmake --build build -j $(JOBS) --target kavra
	./build/kavra -test

test: build
	cd build && ctest --output-on-failure

sanitize: deps
	cmake -S . -B build-sanitize -DKAVRA_WERROR=ON -DKAVRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && ctest --output-on-failure

# Without address-space randomisation: the ThreadSanitizer of GCC 12 cannot place its
# shadow memory beside the mappings of a kernel that randomises more bits than it knows.
# The first report ends the process that made it, so a race in a server that a test
# started fails that test, with the report in what the test shows.
tsan: deps
	cmake -S . -B build-tsan -DKAVRA_WERROR=ON -DKAVRA_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch $$(uname -m) -R ctest --output-on-failure

fuzz: deps
	bash scripts/fuzz-dns

# Cross builds for a Raspberry Pi (README, "Arm"): `make arm64` and `make armhf` (or
# `make cross ARCH=armhf`) build the server and the tests into build-arm64/ and build-armhf/;
# `make test-arm64` and `make test-armhf` run their tests under qemu.
.PHONY: cross arm64 armhf test-arm64 test-armhf
cross: $(or $(ARCH),arm64)

arm64 armhf:
	bash scripts/install-deps $@
	cmake -S . -B build-$@ -DKAVRA_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$@.cmake
	cmake --build build-$@ -j $(JOBS)

test-arm64: arm64
	bash scripts/test-under-qemu arm64

test-armhf: armhf
	bash scripts/test-under-qemu armhf

check: test sanitize tsan fuzz test-arm64 test-armhf

clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-arm64 build-armhf build-deb

# Debian packages (debian/, Debian's own tools):
#   make deb                  build-deb/kavra_<version>_<arch>.deb for this machine
#   make deb ARCH=arm64       the same, cross-built for another Debian architecture
#   make check-package        builds the package, then checks it: lintian, the unit, its
#                             contents, its server streaming as unpacked (under qemu for
#                             an Arm ARCH), and an install into a fresh Debian 12 root whose
#                             installed server streams (needs Debian's package mirror)
.PHONY: deb check-package

deb:
	bash scripts/install-deps $(ARCH)
	bash scripts/build-deb $(ARCH)

check-package: deb
	bash tests/package/run $(ARCH)
