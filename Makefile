# Convenience entry points; the real build is CMake (see CMakeLists.txt).
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

# `make check`: sanitizer builds (clang) next to the normal one.
CHECK_CXX ?= clang++-14
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# Sanitizer builds: -O1 -g, no benchmarks, no Python module (the interpreter that would load it
# is not instrumented).
SANITIZED = -DCMAKE_CXX_COMPILER=$(CHECK_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	"-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DKOVA_CRG_BUILD_BENCHMARKS=OFF \
	-DKOVA_CRG_BUILD_PYTHON=OFF
# Run-time options of the sanitizers (their stack traces name functions and lines).
SYMBOLIZER ?= /usr/lib/llvm-14/bin/llvm-symbolizer
export ASAN_OPTIONS ?= detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:external_symbolizer_path=$(SYMBOLIZER)
export UBSAN_OPTIONS ?= print_stacktrace=1:external_symbolizer_path=$(SYMBOLIZER)
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1:external_symbolizer_path=$(SYMBOLIZER)

.PHONY: deps build run test bench install clean check check-asan check-tsan check-fuzz

deps:
	bash scripts/install-deps.sh

build: deps
	@if [ ! -f $(BUILD_DIR)/CMakeCache.txt ]; then \
		cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE); \
	fi
	cmake --build $(BUILD_DIR) -j$(JOBS)

run: build
	./$(BUILD_DIR)/kova-crg run

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

# `make bench` runs every benchmark on devices of 1 and 4 million nodes; the 16-million-node
# cases as well: `make bench BENCH_SIZES=1,4,16` (or KOVA_BENCH_SIZES=16 ./build/kova_bench).
BENCH_SIZES ?= 1,4
bench: build
	KOVA_BENCH_SIZES=$(BENCH_SIZES) ./$(BUILD_DIR)/kova_bench

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer with kova_par on standard threads (oneTBB is not built for it) together with
# a 15-thread run of kova-crg, then every fuzz target for FUZZ_SECONDS seconds.
check: check-asan check-tsan check-fuzz

check-asan: deps
	@if [ ! -f $(ASAN_DIR)/CMakeCache.txt ]; then \
		cmake -S . -B $(ASAN_DIR) $(SANITIZED) -DKOVA_SANITIZE=address,undefined; \
	fi
	cmake --build $(ASAN_DIR) -j$(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j$(JOBS)

check-tsan: deps
	@if [ ! -f $(TSAN_DIR)/CMakeCache.txt ]; then \
		cmake -S . -B $(TSAN_DIR) $(SANITIZED) -DKOVA_SANITIZE=thread -DKOVA_PAR_BACKEND=std; \
	fi
	cmake --build $(TSAN_DIR) -j$(JOBS)
	cd $(TSAN_DIR) && ctest --output-on-failure -j$(JOBS)
	./$(TSAN_DIR)/kova-crg run --threads 15 > $(TSAN_DIR)/kova-crg-run.log
	@echo "kova-crg run --threads 15 under ThreadSanitizer: ok"

check-fuzz: deps
	@if [ ! -f $(FUZZ_DIR)/CMakeCache.txt ]; then \
		cmake -S . -B $(FUZZ_DIR) $(SANITIZED) -DKOVA_SANITIZE=address,undefined \
			-DKOVA_CRG_BUILD_FUZZERS=ON -DKOVA_CRG_BUILD_TESTS=OFF -DKOVA_PAR_BACKEND=std; \
	fi
	cmake --build $(FUZZ_DIR) -j$(JOBS) --target kova_fuzz_device_json kova_fuzz_augment kova_fuzz_vpr_rr_graph
	bash scripts/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
