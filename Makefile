# The two commands of the README, and the one of CI:
#   make demo       installs what building and running the server needs, builds the server
#                   and kavra-view, and serves the test pattern on port 12345 with the wall
#                   beside it on http://localhost:8080/ (scripts/demo; Ctrl-C ends both)
#   make check      installs the tests' packages too, builds for this machine, and runs
#                   every test once: the quick answer
#   make check-all  make check, then every test again under AddressSanitizer +
#                   UndefinedBehaviorSanitizer and under ThreadSanitizer, the DNS decoder's
#                   fuzzer, and the arm64 and armhf cross builds with their tests under qemu
#                   (.ci/run)
# Each target installs only the packages it uses: scripts/install-deps with its purposes,
# the lists of scripts/deps/. The build is the user's; the tests run as root, through sudo
# for a user who is not (scripts/run-tests), as they enter network namespaces of their own.
.PHONY: demo check check-all configure build test sanitize tsan fuzz bench clean

JOBS ?= $(shell nproc)
DEPS = bash scripts/install-deps
# The host's tests, AddressSanitizer's too, mostly wait on real time (key frames, segments,
# retention rounds, daemons): at one per core the machine stood 65 to 90% idle, so three
# run per core. ALONE programs' tests still run with nothing beside them. Under
# ThreadSanitizer and under qemu the tests compute far more (at three per core a browser
# test's page starved under ThreadSanitizer), and they keep one per core.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 3 )))

# The demo needs the two programs alone: with no tests configured it needs no GoogleTest
# either.
demo:
	$(DEPS) build run
	cmake -S . -B build -DKAVRA_WERROR=ON -DBUILD_TESTING=OFF
	cmake --build build -j $(JOBS) --target kavra kavra-view
	bash scripts/demo build

configure:
	$(DEPS) build run test
	cmake -S . -B build -DKAVRA_WERROR=ON -DBUILD_TESTING=ON

build: configure
	cmake --build build -j $(JOBS)

test: build
	bash scripts/run-tests build ctest --output-on-failure -j $(TEST_JOBS)

check: test

sanitize:
	$(DEPS) build run test
	cmake -S . -B build-sanitize -DKAVRA_WERROR=ON -DKAVRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-sanitize -j $(JOBS)
	bash scripts/run-tests build-sanitize ctest --output-on-failure -j $(TEST_JOBS)

# Without address-space randomisation: the ThreadSanitizer of GCC 12 cannot place its
# shadow memory beside the mappings of a kernel that randomises more bits than it knows.
# The first report ends the process that made it, so a race in a server that a test
# started fails that test, with the report in what the test shows.
tsan:
	$(DEPS) build run test
	cmake -S . -B build-tsan -DKAVRA_WERROR=ON -DKAVRA_TSAN=ON
	cmake --build build-tsan -j $(JOBS)
	bash scripts/run-tests build-tsan env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    setarch $$(uname -m) -R ctest --output-on-failure -j $(JOBS)

fuzz:
	$(DEPS) build fuzz
	bash scripts/fuzz-dns

# The fan-out benchmark (bench/README.md) of the server in build/; BENCH passes options
# to bench/run, e.g. make bench BENCH="--cases c1000 --window 5".
bench:
	$(DEPS) build run bench
	cmake -S . -B build -DKAVRA_WERROR=ON -DBUILD_TESTING=OFF
	cmake --build build -j $(JOBS) --target kavra
	bash bench/run $(BENCH)

# Cross builds for a Raspberry Pi (README, "Arm"): `make arm64` and `make armhf` (or
# `make cross ARCH=armhf`) build the server and the tests into build-arm64/ and build-armhf/;
# `make test-arm64` and `make test-armhf` run their tests under qemu.
.PHONY: cross arm64 armhf test-arm64 test-armhf
cross: $(or $(ARCH),arm64)

arm64 armhf:
	$(DEPS) build $@
	cmake -S . -B build-$@ -DKAVRA_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$@.cmake
	cmake --build build-$@ -j $(JOBS)

# The tests under qemu start this machine's own peers (gst-launch-1.0, the daemons, ffprobe).
test-arm64: arm64
	$(DEPS) run test
	bash scripts/run-tests . bash scripts/test-under-qemu arm64

test-armhf: armhf
	$(DEPS) run test
	bash scripts/run-tests . bash scripts/test-under-qemu armhf

check-all: check sanitize tsan fuzz test-arm64 test-armhf

clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-arm64 build-armhf build-deb

# Debian packages (debian/, Debian's own tools):
#   make deb                  build-deb/kavra_<version>_<arch>.deb and
#                             build-deb/kavra-view_<version>_<arch>.deb for this machine
#   make deb ARCH=arm64       the same, cross-built for another Debian architecture
#   make check-package        builds the packages, then checks them: lintian, the units,
#                             their contents, the server streaming as unpacked (under qemu
#                             for an Arm ARCH), and an install into a fresh Debian 12 root
#                             whose installed services run (needs Debian's package mirror)
.PHONY: deb check-package

deb:
	$(DEPS) build package $(ARCH)
	bash scripts/build-deb $(ARCH)

check-package: deb
	$(DEPS) run test package $(ARCH)
	bash tests/package/run $(ARCH)
