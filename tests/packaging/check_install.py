#!/usr/bin/env python3
"""`make install` as a packager runs it: into a staging DESTDIR, with the
default and with another PREFIX and UNITDIR. The binary lands executable,
the user unit beside it names that binary and starts with the session."""

import configparser
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class InstallTest(unittest.TestCase):
    def test_binary_and_unit_land_where_asked(self):
        if not os.access(os.path.join(SOURCE, "build", "linux", "tavlon"), os.X_OK):
            self.skipTest("no build/linux/tavlon")
        cases = [
            # make variables, binary path, unit path (both under DESTDIR)
            ({}, "/usr/local/bin/tavlon", "/usr/local/lib/systemd/user/tavlon.service"),
            ({"PREFIX": "/home/u/.local", "UNITDIR": "/home/u/.config/systemd/user"},
             "/home/u/.local/bin/tavlon", "/home/u/.config/systemd/user/tavlon.service"),
        ]
        for variables, binary, unit in cases:
            with self.subTest(str(variables)), tempfile.TemporaryDirectory() as stage:
                args = ["make", "-s", "-C", SOURCE, "install", "DESTDIR=" + stage]
                args += ["%s=%s" % kv for kv in variables.items()]
                r = subprocess.run(args, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(os.access(stage + binary, os.X_OK))
                with open(stage + binary, "rb") as f:
                    self.assertEqual(f.read(4), b"\x7fELF")
                parser = configparser.ConfigParser(strict=False, interpolation=None)
                parser.optionxform = str
                parser.read(stage + unit)
                self.assertEqual(parser["Service"]["ExecStart"], binary)
                self.assertEqual(parser["Install"]["WantedBy"], "graphical-session.target")
                self.assertEqual(os.stat(stage + unit).st_mode & 0o777, 0o644)

    def test_systemd_accepts_the_installed_unit(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None or not os.access(os.path.join(SOURCE, "build", "linux", "tavlon"),
                                            os.X_OK):
            self.skipTest("no systemd-analyze or no build/linux/tavlon")
        # Installed for real into a folder of its own, so that ExecStart names
        # a program that is there.
        with tempfile.TemporaryDirectory() as prefix:
            r = subprocess.run(["make", "-s", "-C", SOURCE, "install", "PREFIX=" + prefix,
                                "UNITDIR=" + prefix + "/unit"], capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            v = subprocess.run([analyze, "verify", prefix + "/unit/tavlon.service"],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(v.returncode, 0, v.stderr)
            self.assertEqual(v.stdout + v.stderr, "", "systemd has words about the unit")

    def test_installed_program_answers_version(self):
        # Only --version: nothing that opens a socket runs outside the lab.
        if not os.access(os.path.join(SOURCE, "build", "linux", "tavlon"), os.X_OK):
            self.skipTest("no build/linux/tavlon")
        with tempfile.TemporaryDirectory() as stage:
            r = subprocess.run(["make", "-s", "-C", SOURCE, "install", "DESTDIR=" + stage],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            v = subprocess.run([stage + "/usr/local/bin/tavlon", "--version"],
                               capture_output=True, text=True, timeout=10)
            self.assertEqual(v.returncode, 0)
            self.assertRegex(v.stdout, r"^tavlon \d+\.\d+")


if __name__ == "__main__":
    unittest.main(verbosity=2)
