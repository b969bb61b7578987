# Two commands do all the set-up on a fresh Debian machine:
#   make run    install what is missing, build an optimised binary, start the core
#   make test   install what is missing, build with sanitizers, run every test
#               inside a fresh network namespace
JOBS ?= $(shell nproc)

.PHONY: run test build build-test deps deps-test unit web bench format clean install uninstall

run: deps build
	./build/release/wfcore

deps:
	@bash scripts/install-deps.sh build

deps-test:
	@bash scripts/install-deps.sh test

build:
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DWF_TESTS=OFF >/dev/null
	cmake --build build/release -j $(JOBS) --target wfcore

build-test:
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWF_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
	cmake --build build/test -j $(JOBS)

# PREFIX and DESTDIR as usual: make install PREFIX=~/.local, or DESTDIR=/tmp/x.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build/release --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" cmake --build build/release --target uninstall

test: deps-test build-test
	bash scripts/run-tests.sh

bench: 
	@bash scripts/install-deps.sh bench
	bash bench/run.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
