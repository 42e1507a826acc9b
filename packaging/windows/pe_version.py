"""The file version and language of a Windows executable's version resource.

Read from the VS_VERSIONINFO block: its VS_FIXEDFILEINFO gives the version,
the first entry of VarFileInfo\\Translation the language. Windows Installer
wants both in a versioned file's File row.
"""
import struct

KEY = "VS_VERSION_INFO\0".encode("utf-16-le")
TRANSLATION = "Translation\0".encode("utf-16-le")
FIXED_SIGNATURE = 0xFEEF04BD


def _aligned(offset):
    return (offset + 3) & ~3


def version_and_language(data):
    """(\"A.B.C.D\", LANGID) of the executable's bytes; ValueError if none."""
    key_at = data.find(KEY)
    if key_at < 6:
        raise ValueError("no version resource")
    start = key_at - 6  # wLength, wValueLength, wType come before the key
    (length,) = struct.unpack_from("<H", data, start)
    block = data[start:start + length]
    fixed_at = _aligned(6 + len(KEY))
    signature, _, version_ms, version_ls = struct.unpack_from("<IIII", block, fixed_at)
    if signature != FIXED_SIGNATURE:
        raise ValueError("the version resource has no VS_FIXEDFILEINFO")
    version = "%d.%d.%d.%d" % (version_ms >> 16, version_ms & 0xFFFF, version_ls >> 16, version_ls & 0xFFFF)
    translation_at = block.find(TRANSLATION)
    if translation_at < 0:
        raise ValueError("the version resource has no Translation")
    (language,) = struct.unpack_from("<H", block, _aligned(translation_at + len(TRANSLATION)))
    return version, language
