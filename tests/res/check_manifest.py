#!/usr/bin/env python3
"""Reads the compiled resources of the built Tavlon.exe, as the Windows loader
finds them, and checks the application manifest and the icon groups in it.

    check_manifest.py build/win32/Tavlon.exe

The resource section is walked with the PE file's own directories (type,
name, language), so what is checked is what Windows reads, not the source
file the resource compiler was given.
"""
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24
# The manifest of an .exe is the one with this id; Windows ignores others.
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1
ICON_GROUPS = {104: "idle", 106: "sent", 107: "received"}
ICON_SIZES = [16, 20, 24, 32, 48]

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT_V1 = "urn:schemas-microsoft-com:compatibility.v1"
SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
SETTINGS_2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"

SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
COMMON_CONTROLS_6 = {
    "type": "win32",
    "name": "Microsoft.Windows.Common-Controls",
    "version": "6.0.0.0",
    "processorArchitecture": "x86",
    "publicKeyToken": "6595b64144ccf1df",
    "language": "*",
}


class PEError(ValueError):
    pass


def read_resources(data):
    """{(type, name, language): bytes} of a PE image's resource section;
    type and name are numbers or, for named entries, strings."""
    if data[:2] != b"MZ":
        raise PEError("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise PEError("no PE signature")
    sections_count, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    optional = pe + 24
    magic, = struct.unpack_from("<H", data, optional)
    if magic not in (0x10B, 0x20B):
        raise PEError("unknown optional header 0x%x" % magic)
    # Data directories follow the fixed part (96 bytes for PE32, 112 for
    # PE32+); the resource table is the third.
    directories = optional + (96 if magic == 0x10B else 112)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, directories + 2 * 8)
    if not rsrc_rva:
        return {}
    sections = []
    for i in range(sections_count):
        _name, virtual_size, rva, raw_size, raw_at = struct.unpack_from(
            "<8sIIII", data, optional + optional_size + 40 * i)
        sections.append((rva, max(virtual_size, raw_size), raw_at))

    def file_offset(rva):
        for start, size, raw_at in sections:
            if start <= rva < start + size:
                return raw_at + rva - start
        raise PEError("address 0x%x in no section" % rva)

    base = file_offset(rsrc_rva)

    def entries(at):
        named, numbered = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + numbered):
            key, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            if key & 0x80000000:
                length, = struct.unpack_from("<H", data, base + (key & 0x7FFFFFFF))
                start = base + (key & 0x7FFFFFFF) + 2
                key = data[start:start + 2 * length].decode("utf-16-le")
            yield key, target

    found = {}
    for kind, to_names in entries(0):
        for name, to_languages in entries(to_names & 0x7FFFFFFF):
            for language, to_data in entries(to_languages & 0x7FFFFFFF):
                if to_data & 0x80000000:
                    raise PEError("a fourth directory level")
                rva, size = struct.unpack_from("<II", data, base + to_data)
                at = file_offset(rva)
                found[(kind, name, language)] = data[at:at + size]
    return found


def of_type(resources, kind):
    return {name: blob for (k, name, _lang), blob in resources.items() if k == kind}


class BuiltProgram(unittest.TestCase):
    exe = None

    @classmethod
    def setUpClass(cls):
        with open(cls.exe, "rb") as f:
            cls.resources = read_resources(f.read())

    def manifest(self):
        manifests = of_type(self.resources, RT_MANIFEST)
        self.assertEqual(list(manifests), [CREATEPROCESS_MANIFEST_RESOURCE_ID],
                         "one manifest, with the id an .exe's manifest must have")
        text = manifests[CREATEPROCESS_MANIFEST_RESOURCE_ID]
        self.assertTrue(text.startswith(b'<?xml version="1.0" encoding="UTF-8"'), text[:60])
        return ET.fromstring(text)

    def test_manifest_names_the_supported_windows_versions(self):
        root = self.manifest()
        self.assertEqual(root.tag, "{%s}assembly" % ASM_V1)
        self.assertEqual(root.get("manifestVersion"), "1.0")
        ids = [e.get("Id") for e in root.iterfind(
            "{%s}compatibility/{%s}application/{%s}supportedOS" % (COMPAT_V1, COMPAT_V1,
                                                                   COMPAT_V1))]
        self.assertEqual(sorted(ids), sorted(SUPPORTED_OS),
                         "supported: %s" % [SUPPORTED_OS.get(i, i) for i in ids])

    def test_manifest_asks_for_per_monitor_dpi_awareness(self):
        settings = self.manifest().findall("{%s}application/{%s}windowsSettings"
                                           % (ASM_V3, ASM_V3))
        self.assertEqual(len(settings), 1)
        aware = settings[0].findall("{%s}dpiAware" % SETTINGS_2005)
        awareness = settings[0].findall("{%s}dpiAwareness" % SETTINGS_2016)
        self.assertEqual([e.text for e in aware], ["true/pm"])
        self.assertEqual([e.text for e in awareness], ["PerMonitorV2, PerMonitor"])

    def test_manifest_asks_for_common_controls_6(self):
        identities = self.manifest().findall(
            "{%s}dependency/{%s}dependentAssembly/{%s}assemblyIdentity" % (ASM_V1, ASM_V1,
                                                                          ASM_V1))
        self.assertEqual([dict(e.attrib) for e in identities], [COMMON_CONTROLS_6])

    def test_manifest_runs_as_invoker(self):
        levels = self.manifest().findall(
            "{%s}trustInfo/{%s}security/{%s}requestedPrivileges/{%s}requestedExecutionLevel"
            % ((ASM_V3,) * 4))
        self.assertEqual([e.get("level") for e in levels], ["asInvoker"])
        self.assertEqual(levels[0].get("uiAccess"), "false")

    def test_manifest_keeps_the_ansi_code_page(self):
        # A UTF-8 active code page would change every text the program reads
        # from and hands to the clipboard.
        tags = [e.tag for e in self.manifest().iter()]
        self.assertEqual([t for t in tags if t.endswith("}activeCodePage")], [])
        self.assertNotIn("{%s}activeCodePage" % SETTINGS_2019, tags)

    def test_each_icon_group_holds_the_five_sizes(self):
        groups = of_type(self.resources, RT_GROUP_ICON)
        images = of_type(self.resources, RT_ICON)
        self.assertEqual(sorted(groups), sorted(ICON_GROUPS))
        for group_id, blob in groups.items():
            with self.subTest(icon=ICON_GROUPS[group_id]):
                _reserved, kind, count = struct.unpack_from("<HHH", blob, 0)
                self.assertEqual(kind, 1)
                sizes = []
                for i in range(count):
                    w, h, colours, _r, _planes, bpp, size, image_id = struct.unpack_from(
                        "<BBBBHHIH", blob, 6 + 14 * i)
                    self.assertEqual((w, colours, bpp), (h, 16, 4))
                    self.assertEqual(len(images[image_id]), size)
                    # The image's own bitmap header says the same size.
                    self.assertEqual(struct.unpack_from("<Ii", images[image_id], 0), (40, w))
                    sizes.append(w)
                self.assertEqual(sorted(sizes), ICON_SIZES)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_manifest.py PATH/TO/Tavlon.exe")
    BuiltProgram.exe = sys.argv.pop(1)
    unittest.main(verbosity=2)
