# Entry points.
#
#   make                the three programs (Release, no tests) in $(RELEASE_BUILD)
#   make install        installs them below $(PREFIX) (staged below $(DESTDIR)
#                       when given), with whatever man/, completion/ and
#                       scheduled/ install; needs nothing but the build tools
#   make demo           the demo on a simulated host, building only what it needs
#   make test           every test on the build in $(BUILD), the unit tests again
#                       under AddressSanitizer and UndefinedBehaviorSanitizer, and
#                       the Debian package built and checked
#   make package-check  the Debian package alone (in $(BUILD)/package)
#   make build-types    every target with Release, RelWithDebInfo, Debug and
#                       Debian's default flags (slow; not part of `make test`)
#   make deps           installs what the others need (with apt-get), or names it
#
# test, package-check and build-types run `make deps` first; demo checks only
# what the demo needs (the compiler, cmake, the libraries and GoogleTest).
BUILD         ?= build
ASAN_BUILD    ?= build-asan
RELEASE_BUILD ?= build-release
PREFIX        ?= /usr/local
JOBS          ?= $(shell nproc)

# With ccache, paths below the source tree are hashed relative to it and
# the build directory is left out of the hash, so that a clone in another
# place (CI's) finds what this one compiled.
CCACHE     := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR   := $(CURDIR)
export CCACHE_NOHASHDIR := true
DEV_CONFIG := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ_WERROR=ON $(CCACHE)
DEMO_TARGETS := kqsim kqcache-sim sim_commands

.PHONY: all programs install deps build test test-asan package-check demo build-types clean

all: programs

programs:
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DKQ_SIMULATOR=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CCACHE) >/dev/null
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

install: programs
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD)

deps:
	@./scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(DEV_CONFIG) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory package-check

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=ON -DKQ_UNIT_ONLY=ON \
	  -DKQ_WERROR=ON $(CCACHE) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -L unit -j $(JOBS)

package-check: deps
	./scripts/package_check.sh $(BUILD)/package

# The build's output goes to a log, shown only when the build fails.
demo:
	@./scripts/deps.sh demo
	@cmake -S . -B $(BUILD) $(DEV_CONFIG) >/dev/null
	@echo "building $(DEMO_TARGETS) (log: $(BUILD)/demo-build.log)"
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS) >$(BUILD)/demo-build.log 2>&1 || \
	  { tail -n 30 $(BUILD)/demo-build.log; echo "demo: the build failed" >&2; exit 1; }
	@./docs/demo.sh $(BUILD)

build-types: deps
	./scripts/build_types.sh $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) build-types
