# zyrd: build, test and run from a fresh Debian 12 machine.
BUILD_DIR ?= build
RUN_ROOT ?= $(CURDIR)/.run
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZYRD_WERROR=ON
PREFIX ?= /usr
DESTDIR ?=

.PHONY: all deps build test tsan run install bench bench-http bench-fleet bench-programs soak fuzz fuzz-explore fuzz-deps clean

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

# The programs and the systemd unit under PREFIX, the daemon's fixed-path
# files (metadata, config.xml, logrotate rule) at their paths; all under
# DESTDIR. An existing config.xml is kept (the default goes to config.xml.dist).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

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
	rm -rf $(BUILD_DIR) build-fuzz build-tsan $(RUN_ROOT)
