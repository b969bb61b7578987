# Two commands do all the set-up on a fresh Debian machine:
#   make run    install what is missing, build an optimised binary, start the core
#   make test   install what is missing, build with sanitizers, run every test
#               inside a fresh network namespace
JOBS ?= $(shell nproc)
# CI builds with WERROR=ON: any compiler warning fails the build.
WERROR ?= OFF

.PHONY: run test test-portable build build-test build-portable build-fuzz fuzz deps deps-test unit web bench format check-format tidy includes clean install uninstall

run: deps build
	./build/release/wfcore

deps:
	@bash scripts/install-deps.sh build

deps-test:
	@bash scripts/install-deps.sh test

build:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DWF_TESTS=OFF -DWF_WERROR=$(WERROR) >/dev/null
	cmake --build build/release -j $(JOBS) --target wfcore

build-test:
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWF_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DWF_WERROR=$(WERROR) >/dev/null
	cmake --build build/test -j $(JOBS)

# The sanitized test build with every Linux-only facility turned off
# (WF_PORTABLE): the code path of macOS, built and tested here, in a folder
# of its own so it never rebuilds build/test.
build-portable:
	cmake -S . -B build/portable -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWF_SANITIZE=ON -DWF_PORTABLE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DWF_WERROR=$(WERROR) >/dev/null
	cmake --build build/portable -j $(JOBS)

# Fuzz targets (clang + libFuzzer) in build/fuzz; `make fuzz` runs each for
# FUZZ_TIME seconds and fails on the first finding.
FUZZ_TIME ?= 60
build-fuzz:
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DWF_FUZZ=ON -DWF_TESTS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

fuzz: deps-test build-fuzz
	bash scripts/fuzz.sh $(FUZZ_TIME)

# PREFIX and DESTDIR as usual: make install PREFIX=~/.local, or DESTDIR=/tmp/x.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" cmake --build build/release --target uninstall

test: deps-test build-test
	bash scripts/run-tests.sh

test-portable: deps-test build-portable
	bash scripts/run-tests.sh build/portable

bench: 
	@bash scripts/install-deps.sh bench
	bash bench/run.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

check-format:
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

# clang-tidy on the C++ files changed on this branch (TIDY=all: every file);
# needs the test build's compile_commands.json (make build-test).
tidy:
	bash scripts/tidy.sh $(if $(filter all,$(TIDY)),--all,)

# include-what-you-use on every source of core/ and cmd/: fails on a project
# include that the file does not use; needs make build-test too.
includes:
	bash scripts/includes.sh

clean:
	rm -rf build
