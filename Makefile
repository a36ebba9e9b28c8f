# The two commands of the project:
#   make test   install what is missing, build the presets, run every test (ctest)
#   make demo   start two PCs on a virtual LAN and copy a text from one to the other
#   make dist   the release package dist/Tavlon-<version>-win32.zip (scripts/dist.py),
#               the Linux program and its user unit beside Tavlon.exe
# Further targets: make build, make bench, make fuzz-long, make install.
#   make bench  also installs what only the benchmarks need (KDE Connect, timed
#               beside Tavlon)
#   make install [PREFIX=/usr/local] [UNITDIR=$PREFIX/lib/systemd/user] [DESTDIR=]
#   the Linux program and its systemd user unit (build/linux/tavlon ->
#   $PREFIX/bin, tavlon.service -> $UNITDIR)

SHELL := /bin/bash
JOBS ?= $(shell nproc)

PREFIX ?= /usr/local
UNITDIR ?= $(PREFIX)/lib/systemd/user
DESTDIR ?=

.PHONY: test demo dist setup configure build bench fuzz-long install clean

setup:
	@scripts/setup.sh

configure: setup
	@cmake --preset native >/dev/null
	@cmake --preset win32 >/dev/null
	@cmake --preset fuzz >/dev/null
	@cmake --preset linux >/dev/null

build: configure
	cmake --build --preset native -j $(JOBS)
	cmake --build --preset win32 -j $(JOBS)
	cmake --build --preset fuzz -j $(JOBS)
	cmake --build --preset linux -j $(JOBS)

test: build
	scripts/wine-prefix.sh template build/wine/template
	ctest --test-dir build/native --output-on-failure -j $(JOBS)
	ctest --test-dir build/win32 --output-on-failure -j $(JOBS)
	ctest --test-dir build/fuzz --output-on-failure

demo: build
	scripts/wine-prefix.sh template build/wine/template
	python3 tools/demo.py --build build/win32

dist: setup
	@cmake --preset win32 >/dev/null
	@cmake --preset linux >/dev/null
	cmake --build --preset win32 --target Tavlon -j $(JOBS)
	cmake --build --preset linux --target tavlon -j $(JOBS)
	python3 scripts/dist.py

# KDE Connect (qdbus pairs it, on a bus of its own) is timed beside Tavlon; only the
# benchmarks need it.
bench: build
	@scripts/setup.sh kdeconnect qdbus-qt5 dbus-daemon
	scripts/wine-prefix.sh template build/wine/template
	@for f in bench/*.py; do echo "== $$f"; python3 $$f --build build/win32 || exit 1; done

fuzz-long: build
	build/fuzz/tests/fuzz/datagram_fuzz -max_total_time=600 -max_len=70000 build/fuzz/corpus tests/fuzz/corpus

# The unit's ExecStart names the installed binary, so PREFIX goes into it.
install:
	@test -x build/linux/tavlon || { echo "install: build/linux/tavlon missing (make build)" >&2; exit 1; }
	install -D -m 755 build/linux/tavlon $(DESTDIR)$(PREFIX)/bin/tavlon
	mkdir -p $(DESTDIR)$(UNITDIR)
	sed 's|/usr/local/bin/tavlon|$(PREFIX)/bin/tavlon|' packaging/tavlon.service \
		>$(DESTDIR)$(UNITDIR)/tavlon.service
	chmod 644 $(DESTDIR)$(UNITDIR)/tavlon.service

clean:
	rm -rf build dist
