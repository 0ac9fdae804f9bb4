# zyrd: build, test and run from a fresh Debian 12 machine.
BUILD_DIR ?= build
RUN_ROOT ?= $(CURDIR)/.run
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYRD_WERROR=ON
PREFIX ?= /usr
DESTDIR ?=
INSTALL_BUILD_DIR ?= build-install
PACKAGE_DIR ?= $(CURDIR)/packages

.PHONY: all deps build test tsan run install deb bench bench-http bench-fleet bench-programs soak fuzz fuzz-explore fuzz-deps clean

all: build

deps:
	scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

# The unit and black-box tests again, built with the thread sanitizer in
# build-tsan/ (scripts/run-tsan); any report fails. CI runs it after `test`.
tsan: deps
	scripts/run-tsan

run: build
	scripts/run-local $(BUILD_DIR) $(RUN_ROOT)

# The programs (stripped) and the systemd unit under PREFIX, the daemon's
# fixed-path files (metadata, config.xml, logrotate rule) at their paths; all
# under DESTDIR. Builds only what is installed, in INSTALL_BUILD_DIR, with the
# build packages alone (no test packages). An existing config.xml is kept (the
# default goes to config.xml.dist). Installing to / also creates the zyrd
# system account the unit runs as.
install:
	scripts/install-deps build
	cmake -S . -B $(INSTALL_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DZYRD_BUILD_TESTS=OFF -DZYRD_BUILD_BENCH=OFF
	cmake --build $(INSTALL_BUILD_DIR)
	DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_BUILD_DIR) --prefix "$(PREFIX)" --strip
	if [ -z "$(DESTDIR)" ] && ! getent passwd zyrd >/dev/null; then \
		useradd --system --user-group --home-dir /var/lib/zyrd --no-create-home \
			--shell /usr/sbin/nologin zyrd; \
	fi

# The Debian package (debian/, dpkg-buildpackage -b) with its -dbgsym
# companion, left in PACKAGE_DIR. The test suite runs at build time unless
# DEB_BUILD_OPTIONS holds nocheck.
deb:
	scripts/install-deps deb $(if $(filter nocheck,$(DEB_BUILD_OPTIONS)),,test)
	scripts/build-deb "$(PACKAGE_DIR)"

# The key path against nginx in one report (bench/run-key-bench); settings
# (BENCH_SECONDS, ...) in bench/bench-lib.sh.
bench: bench-programs
	bench/run-key-bench $(BUILD_DIR)

# The HTTP transport alone: the daemon's endpoint against a plain Beast server.
bench-http: bench-programs
	bench/run-http-bench $(BUILD_DIR)

# 40 daemons started together against one key server: how their status
# refreshes spread and how many TLS sessions resume (bench/fleet).
bench-fleet: bench-programs
	bench/fleet $(BUILD_DIR)

# wrk, nginx and the benchmark programs, which ordinary builds skip.
bench-programs: build
	scripts/install-deps bench
	cmake --build $(BUILD_DIR) --target bench

# Ten minutes of mixed calls at a bounded rate with the daemon's resident
# memory sampled (SOAK_SECONDS, SOAK_RATE, ... in bench/run-soak).
soak: build
	scripts/install-deps bench
	bench/run-soak $(BUILD_DIR)

# The fuzz targets built with clang and libFuzzer (build-fuzz/): `fuzz` runs
# each over its seeds and then a fixed number of inputs from a fixed seed (a
# few minutes in all); `fuzz-explore` searches from a random seed for five
# minutes a target and keeps the corpus. (`make test` replays the seeds.)
fuzz: fuzz-deps
	scripts/run-fuzzers

fuzz-explore: fuzz-deps
	scripts/run-fuzzers --explore

fuzz-deps: deps
	scripts/install-deps fuzz

clean:
	rm -rf $(BUILD_DIR) $(INSTALL_BUILD_DIR) build-fuzz build-tsan $(RUN_ROOT)
