# The two commands of the README: `make demo` and `make test`.
# Both install what is missing, build from scratch where needed, and run.
# `make test SANITIZE=1` builds and tests with -fsanitize=address,undefined.

PYTHON   ?= python3
SANITIZE ?= 0
JOBS     ?= $(shell nproc)

ifeq ($(SANITIZE),1)
BUILD       := build-asan
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DLUMEQ_SANITIZE=ON -DCMAKE_INSTALL_LIBDIR=lib
EXAMPLE_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-fsanitize=address,undefined
PY_ENV      := LD_PRELOAD=$$(g++ -print-file-name=libasan.so):$$(g++ -print-file-name=libubsan.so) ASAN_OPTIONS=detect_leaks=0
else
BUILD       := build
CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_LIBDIR=lib
EXAMPLE_FLAGS := -DCMAKE_BUILD_TYPE=Release
PY_ENV      :=
endif

INSTALL_DIR  := $(abspath $(BUILD))/install
APT_PACKAGES := g++ cmake ninja-build flatbuffers-compiler libflatbuffers-dev libsnappy-dev \
                libgtest-dev libgmock-dev libbenchmark-dev
SUDO         := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test deps library python examples cpp-tests python-tests clean

demo: python examples
	$(BUILD)/examples/tensors
	$(PY_ENV) $(PYTHON) examples/quickstart.py

test: cpp-tests python-tests examples
	$(BUILD)/examples/tensors >/dev/null
	$(PY_ENV) $(PYTHON) examples/quickstart.py >/dev/null
	$(PY_ENV) $(PYTHON) examples/learning.py >/dev/null

deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
	$(PYTHON) -m pip install -q -r requirements.txt

library: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD) --prefix $(INSTALL_DIR) >/dev/null

# The wheel links the library built above instead of compiling it again. The
# test-only module _simulated_board is built beside it, not packaged.
python: library
	$(PYTHON) -m pip install -q --no-build-isolation --no-deps --force-reinstall \
	  -C cmake.define.LUMEQ_BUILD_LIBRARY=OFF -C cmake.define.lumeq_DIR=$(INSTALL_DIR)/lib/cmake/lumeq \
	  -C cmake.define.LUMEQ_PYTHON_TEST_BOARD=ON \
	  -C build-dir=$(BUILD)/wheel -C cmake.build-type=$(if $(filter 1,$(SANITIZE)),Debug,Release) .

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
	  LUMEQ_STANDIN_DIR=$(STANDINS) LD_LIBRARY_PATH=$(STANDINS) $(PY_ENV) $(PYTHON) -m pytest -q .

clean:
	rm -rf build build-asan
