"""The release as someone checking a download meets it.

Two clean builds of one source, in different folders and one after the other
(so seconds apart), give the same Tavlon.exe, with no path of either tree in
it; the package that scripts/dist.py makes of each is the same zip, and it
unpacks into a folder whose SHA256SUMS verifies with `sha256sum -c`. The
version resource, the about box and the package name all take the version
from VERSION and the copyright line from LICENSE: changing those two files in
one tree changes all three.

Opens no socket and runs nothing under Wine.
"""

import hashlib
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile

SOURCE = os.environ.get("TAVLON_SOURCE") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
JOBS = str(os.cpu_count() or 2)

RT_DIALOG = 5
RT_VERSION = 16
IDD_ABOUT = 103


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True).stdout


def build_program(source, build, preset="win32", target="Tavlon", name="Tavlon.exe"):
    """Configures `build` with a preset's settings from `source` and builds
    the program alone; returns its bytes."""
    run(["cmake", "--preset", preset, "-B", build], cwd=source)
    run(["cmake", "--build", build, "--target", target, "-j", JOBS], cwd=source)
    with open(os.path.join(build, name), "rb") as f:
        return f.read()


def build_tavlon(source, build):
    return build_program(source, build)


def build_linux(source, build):
    """The Linux program of preset linux; returns the bytes of tavlon."""
    return build_program(source, build, "linux", "tavlon", "tavlon")


def make_dist(source, builds, out):
    """Runs the tree's own dist script; returns the zip's path."""
    return run(["python3", os.path.join(source, "scripts", "dist.py"), "--build", builds,
                "--out", out], cwd=source).strip()


def copy_source(source, dest):
    """What a fresh checkout holds: the tree without its build output."""
    def ignore(folder, names):
        top = os.path.abspath(folder) == os.path.abspath(source)
        return [n for n in names
                if n == "__pycache__" or (top and n in (".git", "build", "dist"))]
    shutil.copytree(source, dest, symlinks=True, ignore=ignore)


def read_version(source):
    with open(os.path.join(source, "VERSION"), encoding="ascii") as f:
        return f.readline().strip()


def read_copyright(source):
    with open(os.path.join(source, "LICENSE"), encoding="utf-8") as f:
        return next(line.rstrip("\n") for line in f if line.startswith("Copyright "))


# -- the PE file ------------------------------------------------------------

def pe_header(exe):
    """(offset of the COFF header, time stamp, offset of the checksum field)."""
    pe = struct.unpack_from("<I", exe, 0x3C)[0]
    if exe[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    coff = pe + 4
    return coff, struct.unpack_from("<I", exe, coff + 4)[0], coff + 20 + 64


def pe_checksum(exe):
    """The image checksum as Windows computes it (CheckSumMappedFile): 16-bit
    words summed with carry folded, the checksum field taken as zero, plus
    the file's length."""
    _, _, field = pe_header(exe)
    data = bytearray(exe)
    data[field:field + 4] = bytes(4)
    if len(data) % 2:
        data.append(0)
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16)) + len(exe)


def resources(exe):
    """{(type id, name id): data} of the image's resources (first language)."""
    coff, _, _ = pe_header(exe)
    sections, optional_size = struct.unpack_from("<H12xH", exe, coff + 2)
    optional = coff + 20
    rsrc_rva = struct.unpack_from("<I", exe, optional + 96 + 2 * 8)[0]
    table = optional + optional_size
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<4I", exe, table + 40 * i + 8)
        if rva <= rsrc_rva < rva + max(size, raw_size):
            base = raw + (rsrc_rva - rva)
            delta = rva - raw
            break
    else:
        raise ValueError("no resource section")

    def entries(offset):
        named, ids = struct.unpack_from("<12xHH", exe, base + offset)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", exe, base + offset + 16 + 8 * i)
            yield name, target

    found = {}
    for type_id, type_dir in entries(0):
        for name_id, lang_dir in entries(type_dir & 0x7FFFFFFF):
            _, leaf = next(entries(lang_dir & 0x7FFFFFFF))
            data_rva, size = struct.unpack_from("<II", exe, base + leaf)
            found[(type_id, name_id)] = exe[data_rva - delta:data_rva - delta + size]
    return found


def version_info(block):
    """The VS_VERSIONINFO resource as (fixed file version numbers, {string
    name: value})."""
    def node(offset):
        length, value_length, kind = struct.unpack_from("<HHH", block, offset)
        end = block.index(b"\0\0", offset + 6)
        while (end - offset - 6) % 2:
            end = block.index(b"\0\0", end + 1)
        key = block[offset + 6:end].decode("utf-16-le")
        value = (end + 2 + 3) & ~3
        value_bytes = value_length * 2 if kind == 1 else value_length
        children = []
        child = (value + value_bytes + 3) & ~3
        while child < offset + length:
            children.append(node(child))
            child = (child + struct.unpack_from("<H", block, child)[0] + 3) & ~3
        return key, block[value:value + value_bytes], children

    key, fixed, children = node(0)
    assert key == "VS_VERSION_INFO", key
    signature, _, ms, ls = struct.unpack_from("<4I", fixed)
    assert signature == 0xFEEF04BD, hex(signature)
    numbers = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                for name, value, _ in values:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return numbers, strings


def file_version(version):
    parts = [int(p) for p in version.split(".")]
    return tuple(parts + [0] * (4 - len(parts)))


class ReleaseTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tavlon-release-")
        try:
            cls.make_builds()
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def make_builds(cls):
        tmp = cls.tmp
        # First: this source tree, built into a folder of its own.
        cls.builds_one = os.path.join(tmp, "one", "builds")
        cls.exe_one = build_tavlon(SOURCE, os.path.join(cls.builds_one, "win32"))
        cls.linux_one = build_linux(SOURCE, os.path.join(cls.builds_one, "linux"))
        cls.zip_one = make_dist(SOURCE, cls.builds_one, os.path.join(tmp, "one", "dist"))
        # Second, afterwards: a copy of the source elsewhere, built in its
        # preset folder as a fresh clone would be.
        cls.copy = os.path.join(tmp, "two", "tavlon-checkout")
        copy_source(SOURCE, cls.copy)
        cls.exe_two = build_tavlon(cls.copy, os.path.join(cls.copy, "build", "win32"))
        cls.linux_two = build_linux(cls.copy, os.path.join(cls.copy, "build", "linux"))
        cls.zip_two = make_dist(cls.copy, os.path.join(cls.copy, "build"),
                                os.path.join(tmp, "two", "dist"))
        # Third: the copy with another version and copyright line, rebuilt
        # in place as a maintainer would after editing the two files.
        cls.bumped_version = "2.3.4"
        cls.bumped_copyright = "Copyright (c) 2031 Someone Else"
        with open(os.path.join(cls.copy, "VERSION"), "w", encoding="ascii") as f:
            f.write(cls.bumped_version + "\n")
        license_path = os.path.join(cls.copy, "LICENSE")
        with open(license_path, encoding="utf-8") as f:
            text = f.read()
        with open(license_path, "w", encoding="utf-8") as f:
            f.write(text.replace(read_copyright(SOURCE), cls.bumped_copyright))
        run(["cmake", "--build", os.path.join(cls.copy, "build", "win32"), "--target",
             "Tavlon", "-j", JOBS], cwd=cls.copy)
        with open(os.path.join(cls.copy, "build", "win32", "Tavlon.exe"), "rb") as f:
            cls.exe_bumped = f.read()
        cls.zip_bumped = make_dist(cls.copy, os.path.join(cls.copy, "build"),
                                   os.path.join(tmp, "bumped", "dist"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # -- the program ---------------------------------------------------------

    def test_two_builds_in_other_folders_are_byte_identical(self):
        if self.exe_one != self.exe_two:
            differ = [i for i, (a, b) in enumerate(zip(self.exe_one, self.exe_two)) if a != b]
            self.fail("Tavlon.exe differs: sizes %d and %d, %d bytes at offsets %s" % (
                len(self.exe_one), len(self.exe_two), len(differ),
                ", ".join("0x%x" % i for i in differ[:16])))

    def test_two_builds_of_the_linux_program_are_byte_identical(self):
        self.assertEqual(len(self.linux_one), len(self.linux_two))
        self.assertTrue(self.linux_one == self.linux_two, "build/linux/tavlon differs")

    def test_no_path_of_the_source_or_build_trees_in_the_program(self):
        paths = [SOURCE, self.tmp, self.copy, self.builds_one,
                 os.path.join(self.copy, "build")]
        for exe in (self.exe_one, self.exe_two, self.linux_one, self.linux_two):
            for path in paths:
                for encoding in ("utf-8", "utf-16-le"):
                    self.assertFalse(path.encode(encoding) in exe,
                                     "%s found in the program (%s)" % (path, encoding))
            # Nor a relative remainder of one: the temporary folder's name.
            self.assertFalse(os.path.basename(self.tmp).encode() in exe,
                             "%s found in the program" % os.path.basename(self.tmp))

    def test_pe_header_has_no_time_stamp_and_a_correct_checksum(self):
        for exe in (self.exe_one, self.exe_bumped):
            _, stamp, field = pe_header(exe)
            self.assertEqual(stamp, 0)
            self.assertEqual(struct.unpack_from("<I", exe, field)[0], pe_checksum(exe))

    def test_version_resource_and_about_box_take_version_and_license(self):
        cases = [("this tree", self.exe_one, read_version(SOURCE), read_copyright(SOURCE)),
                 ("bumped copy", self.exe_bumped, self.bumped_version, self.bumped_copyright)]
        for name, exe, version, copyright_line in cases:
            with self.subTest(name):
                found = resources(exe)
                numbers, strings = version_info(found[(RT_VERSION, 1)])
                self.assertEqual(numbers, file_version(version))
                self.assertEqual(strings["FileVersion"], ".".join(map(str, numbers)))
                self.assertEqual(strings["ProductVersion"], version)
                self.assertEqual(strings["LegalCopyright"], copyright_line)
                about = found[(RT_DIALOG, IDD_ABOUT)]
                self.assertIn(("Tavlon version %s " % version).encode("utf-16-le"), about)
                self.assertIn(copyright_line.encode("utf-16-le"), about)

    # -- the package ---------------------------------------------------------

    def test_package_of_either_build_is_the_same_zip(self):
        version = read_version(SOURCE)
        for path in (self.zip_one, self.zip_two):
            self.assertEqual(os.path.basename(path), "Tavlon-%s-win32.zip" % version)
        digests = []
        for path in (self.zip_one, self.zip_two):
            with open(path, "rb") as f:
                digests.append(hashlib.sha256(f.read()).hexdigest())
        self.assertEqual(digests[0], digests[1])
        self.assertEqual(os.path.basename(self.zip_bumped),
                         "Tavlon-%s-win32.zip" % self.bumped_version)

    def test_package_unpacks_into_one_folder_whose_checksums_verify(self):
        folder = "Tavlon-%s-win32" % read_version(SOURCE)
        unpacked = os.path.join(self.tmp, "unpacked")
        os.makedirs(unpacked)
        run(["unzip", "-q", self.zip_one], cwd=unpacked)
        self.assertEqual(os.listdir(unpacked), [folder])
        inside = os.path.join(unpacked, folder)
        names = {"Tavlon.exe", "README-ja.txt", "README-en.txt", "LICENSE.txt", "tavlon",
                 "tavlon.service", "SHA256SUMS"}
        self.assertEqual(set(os.listdir(inside)), names)
        checked = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=inside,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout)
        self.assertEqual(sorted(checked.stdout.splitlines()),
                         sorted("%s: OK" % n for n in names - {"SHA256SUMS"}))
        with open(os.path.join(inside, "Tavlon.exe"), "rb") as f:
            self.assertEqual(f.read(), self.exe_one)
        self.assertTrue(os.access(os.path.join(inside, "Tavlon.exe"), os.X_OK))
        # The Linux program and its unit, as built and as in the tree.
        with open(os.path.join(inside, "tavlon"), "rb") as f:
            self.assertEqual(f.read(), self.linux_one)
        self.assertTrue(os.access(os.path.join(inside, "tavlon"), os.X_OK))
        with open(os.path.join(SOURCE, "packaging", "tavlon.service"), "rb") as f:
            unit = f.read()
        with open(os.path.join(inside, "tavlon.service"), "rb") as f:
            self.assertEqual(f.read(), unit)
        # The texts are for Notepad: the tree's text with CR LF lines, marked
        # as UTF-8 where it is not plain ASCII (the READMEs name the Japanese
        # menu items, the license is ASCII).
        for name, source in [("README-ja.txt", "packaging/README-ja.txt"),
                             ("README-en.txt", "packaging/README-en.txt"),
                             ("LICENSE.txt", "LICENSE")]:
            with open(os.path.join(SOURCE, source), "rb") as f:
                original = f.read()
            with open(os.path.join(inside, name), "rb") as f:
                data = f.read()
            marked = data.startswith(b"\xef\xbb\xbf")
            self.assertEqual(marked, not original.isascii(), name)
            self.assertEqual(data[3 if marked else 0:], original.replace(b"\n", b"\r\n"), name)

    def test_zip_entries_carry_no_time_of_making_and_no_extras(self):
        with zipfile.ZipFile(self.zip_one) as z:
            for info in z.infolist():
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0), info.filename)
                self.assertEqual(info.extra, b"", info.filename)
                mode = info.external_attr >> 16
                program = info.filename.endswith((".exe", "/tavlon"))
                expected = (0o040755 if info.is_dir() else 0o100755 if program else 0o100644)
                self.assertEqual(mode, expected, info.filename)
            self.assertEqual(z.comment, b"")
            self.assertEqual(z.namelist()[-1].rsplit("/", 1)[1], "SHA256SUMS")

    def test_dist_without_a_built_program_fails_and_writes_nothing(self):
        empty = os.path.join(self.tmp, "no-builds")
        out = os.path.join(self.tmp, "no-dist")
        os.makedirs(empty)
        result = subprocess.run(["python3", os.path.join(SOURCE, "scripts", "dist.py"),
                                 "--build", empty, "--out", out], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^dist: .*win32/Tavlon\.exe")
        self.assertFalse(os.path.exists(out) and os.listdir(out))


if __name__ == "__main__":
    unittest.main()
