# The two commands of the README: `make demo` and `make test`.
# Both install what is missing, build from scratch where needed, and run.
# `make test SANITIZE=1` builds and tests with -fsanitize=address,undefined,
# `make test SANITIZE=thread` with -fsanitize=thread.
# `make fuzz` builds the libFuzzer targets with clang and runs each for
# FUZZ_TIME seconds.

PYTHON   ?= python3
SANITIZE ?= 0
JOBS     ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD          := build-asan
LUMEQ_SANITIZE := ON
SANITIZERS     := address,undefined
SAN_PRELOAD    := $$(g++ -print-file-name=libasan.so):$$(g++ -print-file-name=libubsan.so)
SAN_OPTIONS    := ASAN_OPTIONS=detect_leaks=0
else ifeq ($(SANITIZE),thread)
BUILD          := build-tsan
LUMEQ_SANITIZE := thread
SANITIZERS     := thread
SAN_PRELOAD    := $$(g++ -print-file-name=libtsan.so)
SAN_OPTIONS    :=
# The module is instrumented too: the library runs the module's copies of
# inline code (shared_ptr's count among them), whose atomics the sanitizer
# must see, or it reports every object freed by another thread as a race.
PY_CMAKE_FLAGS := -C cmake.define.LUMEQ_SANITIZE=thread
else ifeq ($(SANITIZE),0)
BUILD          := build
else
$(error SANITIZE is 0, 1 (address and undefined behaviour) or thread)
endif

ifeq ($(SANITIZE),0)
CMAKE_FLAGS   := -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_LIBDIR=lib
EXAMPLE_FLAGS := -DCMAKE_BUILD_TYPE=Release
PY_SITE       :=
PY_ENV        :=
else
CMAKE_FLAGS   := -DCMAKE_BUILD_TYPE=Debug -DLUMEQ_SANITIZE=$(LUMEQ_SANITIZE) -DCMAKE_INSTALL_LIBDIR=lib
EXAMPLE_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize=$(SANITIZERS)
# A sanitized module loads only behind its runtime: it stays in its build
# tree, imported from there by the tests and examples, and the user's Python
# keeps the module it has.
PY_SITE       := $(abspath $(BUILD))/python
PY_ENV        := PYTHONPATH=$(PY_SITE) LD_PRELOAD=$(SAN_PRELOAD) $(SAN_OPTIONS)
endif

INSTALL_DIR    := $(abspath $(BUILD))/install
# What `pip install .` needs (the README lists them), then the test and
# benchmark libraries, and what the tests that save on real file systems
# mount: a FUSE passthrough (built against libfuse3), rclone's FUSE mount,
# btrfs and xfs images.
BUILD_PACKAGES := g++ cmake ninja-build python3-dev flatbuffers-compiler libflatbuffers-dev libsnappy-dev
APT_PACKAGES   := $(BUILD_PACKAGES) libgtest-dev libgmock-dev libbenchmark-dev \
                  pkg-config libfuse3-dev fuse3 rclone btrfs-progs xfsprogs
SUDO           := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Fuzzing: each target runs over a scratch corpus (new inputs land there)
# and the committed one that the tests replay; what it finds is written to
# build-fuzz/found/ and belongs in the committed corpus once mended.
FUZZ_TIME     ?= 60
FUZZ_BUILD    := build-fuzz
FUZZ_TARGETS  := model_buffer program_info
FUZZ_PACKAGES := clang libclang-rt-14-dev libomp-14-dev
# A shared, loaded machine can make a normal input take seconds under the
# sanitizers: the time limit per input only catches what takes minutes.
# Hunting slow inputs on a quiet machine: make fuzz FUZZ_TIMEOUT=2.
FUZZ_TIMEOUT  ?= 60
FUZZ_LIMITS   := -rss_limit_mb=512 -timeout=$(FUZZ_TIMEOUT)

# Installs the Debian packages of the list $(1) that are missing.
define apt_install
	@missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

.PHONY: demo test deps library python examples cpp-tests python-tests fuzz clean

demo: python examples
	$(BUILD)/examples/tensors
	$(PY_ENV) $(PYTHON) examples/quickstart.py

test: cpp-tests python-tests examples
	$(BUILD)/examples/tensors >/dev/null
	$(PY_ENV) $(PYTHON) examples/quickstart.py >/dev/null
	$(PY_ENV) $(PYTHON) examples/learning.py >/dev/null

deps:
	$(call apt_install,$(APT_PACKAGES))
	$(PYTHON) -m pip install -q -r requirements.txt

library: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD) --prefix $(INSTALL_DIR) >/dev/null

# The wheel links the library built above instead of compiling it again. The
# test-only module _simulated_board is built beside it, not packaged.
python: library
	$(if $(PY_SITE),rm -rf $(PY_SITE))
	$(PYTHON) -m pip install -q --no-build-isolation --no-deps --force-reinstall $(if $(PY_SITE),--target $(PY_SITE)) \
	  -C cmake.define.LUMEQ_BUILD_LIBRARY=OFF -C cmake.define.lumeq_DIR=$(INSTALL_DIR)/lib/cmake/lumeq \
	  -C cmake.define.LUMEQ_PYTHON_TEST_BOARD=ON $(PY_CMAKE_FLAGS) \
	  -C build-dir=$(BUILD)/wheel -C cmake.build-type=$(if $(PY_SITE),Debug,Release) .

# The examples are a separate CMake project that uses the installed package,
# as a C++ user would.
examples: library
	cmake -S examples -B $(BUILD)/examples -G Ninja $(EXAMPLE_FLAGS) -DCMAKE_PREFIX_PATH=$(INSTALL_DIR)
	cmake --build $(BUILD)/examples -j $(JOBS)

cpp-tests: library
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Stand-ins of the closed link libraries (built with the C++ tests): on the
# loader path, so that discovery never reaches a library of the machine.
STANDINS := $(abspath $(BUILD))/tests/drivers/standins/lib

python-tests: python
	cd tests/python && LUMEQ_PYTHON_TEST_MODULES=$(abspath $(BUILD))/wheel/python_tests \
	  LUMEQ_TEST_TOOLS=$(abspath $(BUILD))/tests/tools \
	  LUMEQ_STANDIN_DIR=$(STANDINS) LD_LIBRARY_PATH=$(STANDINS) $(PY_ENV) $(PYTHON) -m pytest -q .

fuzz: deps
	$(call apt_install,$(FUZZ_PACKAGES))
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMEQ_BUILD_FUZZ=ON \
	  -DLUMEQ_SANITIZE=ON -DLUMEQ_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/found tests/fuzz/corpus/$$t; \
	  echo "fuzz_$$t: $(FUZZ_TIME) s"; \
	  $(FUZZ_BUILD)/tests/fuzz/fuzz_$$t -max_total_time=$(FUZZ_TIME) $(FUZZ_LIMITS) -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD)/found/$$t- $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan $(FUZZ_BUILD)
