#!/usr/bin/env python3
"""The Windows content sockets keep a connection that a leftover message
names: Winsock gives a closed socket's handle to the next one accepted while
messages posted for the closed one may still wait in the window's queue, so
an FD_CLOSE can name a connection whose request has not even come yet.

tests/hosts/link_host.cpp serves a 200,000-byte text on a hidden window and
pulls it itself over loopback inside one PC of the virtual LAN: with a plain
client, with such an FD_CLOSE posted for the accepted connection before its
request goes (under load a sender of three pulls closed the newcomer
unanswered, and it read "shorter than announced"), and with the program's
own pull, whose new socket takes the handle of one closed with an FD_CLOSE
still queued (the pull reads rather than believes it, and goes on). And a
slow receiver's answer, sent by a sender thread, outlives a newer copy
served in its place.
"""

import os
import shutil
import sys
import unittest

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TAVLON_BUILD") or os.path.join(SOURCE, "build", "win32")
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from lan import Lab  # noqa: E402

PORT = 23456
HOST_ENV = {"WINEDEBUG": "-all"}


class LinkTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "tests", "link_host.exe")):
            raise unittest.SkipTest("no link_host.exe in %s" % BUILD)
        cls.lab = Lab(pcs=1, build=BUILD)
        cls.addClassCleanup(cls.lab.close)
        cls.pc = cls.lab.pcs[0]
        cls.dir = os.path.join(cls.pc.dir, "link")
        os.makedirs(cls.dir, exist_ok=True)
        cls.exe = os.path.join(cls.dir, "link_host.exe")
        shutil.copy2(cls.lab.host_program("link_host"), cls.exe)

    def pull(self, mode):
        r = self.pc.run([self.exe, str(PORT), mode], cwd=self.dir, env=HOST_ENV, timeout=60)
        return r.returncode, r.stdout.strip(), r.stderr

    def test_the_answer_comes_whole_whatever_the_queue_holds(self):
        for mode in ("none", "served-leftover-close", "pull-leftover-close"):
            with self.subTest(mode):
                code, out, err = self.pull(mode)
                self.assertEqual((code, out), (0, "whole 200000"), err[-2000:])

    def test_a_newer_copy_while_a_thread_sends_the_old_one_mixes_nothing(self):
        # The old copy's bytes are still on their way from a sender thread
        # when a newer copy takes its place and memory is written all over:
        # the slow receiver gets the old copy whole or cut short, never a
        # byte of anything else, and the newer copy is served next.
        code, out, err = self.pull("replaced-mid-answer")
        lines = out.splitlines()
        self.assertEqual(code, 0, (out, err[-2000:]))
        self.assertEqual(len(lines), 2, out)
        self.assertRegex(lines[0], r"^old (whole 4000000|cut \d+/4000000)$")
        self.assertEqual(lines[1], "new whole 4000000")


if __name__ == "__main__":
    unittest.main()
