"""The package code and times of a package's summary information.

wixl gives every package a random package code and stamps it with the time
of the build. The package code here is a name-based UUID of everything else
in the package: every stream (the tables, the string pool, the cabinet) and
the summary information without the package code and times written into
it. Two packages that differ in anything get different codes; the same
input gives the same package.

The summary stream keeps its size (the package code has a fixed length and
a time is always 8 bytes), so nothing else in the compound file moves.
"""
import hashlib
import struct
import uuid

import olefile

STREAM = "\x05SummaryInformation"
PID_REVNUMBER = 9
PID_TIMES = (11, 12, 13)  # last printed, created, last saved
VT_LPSTR = 30
VT_FILETIME = 64
# 100-ns intervals between 1601-01-01 and 1970-01-01
FILETIME_UNIX_EPOCH = 116444736000000000


def content_digest(path):
    """SHA-256 over the name and bytes of every stream, the summary's
    package code and times blanked."""
    digest = hashlib.sha256()
    with olefile.OleFileIO(path) as ole:
        for entry in sorted(ole.listdir(streams=True, storages=False)):
            name = "/".join(entry)
            data = ole.openstream(entry).read()
            if name == STREAM:
                data = _with_code_and_times(data, b"{" + b"0" * 36 + b"}", bytes(8))
            encoded = name.encode("utf-8", "surrogatepass")
            digest.update(struct.pack("<I", len(encoded)) + encoded)
            digest.update(struct.pack("<Q", len(data)) + data)
    return digest.hexdigest()


def _properties(stream):
    """Yields (pid, type, value offset) of the first section's properties."""
    (section_offset,) = struct.unpack_from("<I", stream, 44)
    _, count = struct.unpack_from("<II", stream, section_offset)
    for i in range(count):
        pid, offset = struct.unpack_from("<II", stream, section_offset + 8 + 8 * i)
        (vt,) = struct.unpack_from("<I", stream, section_offset + offset)
        yield pid, vt, section_offset + offset + 4


def _with_code_and_times(summary, code, filetime):
    """The summary stream with CODE as package code and FILETIME as times."""
    stream = bytearray(summary)
    found = False
    for pid, vt, at in _properties(stream):
        if pid == PID_REVNUMBER and vt == VT_LPSTR:
            (length,) = struct.unpack_from("<I", stream, at)
            # The length counts the terminating NUL.
            if length != len(code) + 1:
                raise SystemExit(f"the package code has {length - 1} characters, not {len(code)}")
            stream[at + 4:at + 4 + len(code)] = code
            found = True
        elif pid in PID_TIMES and vt == VT_FILETIME:
            stream[at:at + 8] = filetime
    if not found:
        raise SystemExit("no package code in the summary information")
    return bytes(stream)


def pin(path, package_code, unix_time):
    """Writes PACKAGE_CODE and UNIX_TIME into the package's summary."""
    code = ("{%s}" % uuid.UUID(package_code)).upper().encode("ascii")
    filetime = struct.pack("<Q", FILETIME_UNIX_EPOCH + unix_time * 10_000_000)
    with olefile.OleFileIO(path, write_mode=True) as ole:
        ole.write_stream(STREAM, _with_code_and_times(ole.openstream(STREAM).read(), code, filetime))
