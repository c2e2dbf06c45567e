#!/usr/bin/env python3
"""Packs and checks the release archive.

pack STAGE ARCHIVE EPOCH
    Writes STAGE/SHA256SUMS over every other file in STAGE, then ARCHIVE with
    all of them below one folder named as the archive (Volmarin-<version>/):
    in a fixed order, every entry stamped with EPOCH (seconds, UTC), one
    fixed file mode and no extra fields, so the same files always give the
    same archive.
verify ARCHIVE VERSION LICENSE
    Checks that ARCHIVE holds exactly the files a release ships, in its one
    folder, that its SHA256SUMS matches them, that its LICENSE is LICENSE,
    that its texts have Windows line ends, that its README.txt names the
    version, the commit and how to check the files, and that it was packed
    as pack packs.
sums ARCHIVE
    Prints the archive's SHA256SUMS.
extract ARCHIVE NAME OUTPUT
    Writes the file NAME (as SHA256SUMS names it) of ARCHIVE to OUTPUT.
epoch ARCHIVE
    Prints the time (seconds, UTC) its first entry is stamped with: packing
    its files with that time packs it again.
"""

import hashlib
import pathlib
import calendar
import re
import sys
import time
import zipfile

SHIPPED = [
    "LICENSE",
    "README.txt",
    "SHA256SUMS",
    "THIRD-PARTY-NOTICES.txt",
    "x64/Volmarin.exe",
    "x64/volmarin-cli.exe",
    "x86/Volmarin.exe",
    "x86/volmarin-cli.exe",
]
TEXTS = ["LICENSE", "README.txt", "SHA256SUMS", "THIRD-PARTY-NOTICES.txt"]
SUMS = "SHA256SUMS"
FILE_MODE = 0o100644  # a plain file, rw-r--r--


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def sums_text(files):
    """SHA256SUMS in sha256sum's format, CRLF for Notepad; sha256sum -c reads it."""
    return "".join(f"{sha256(files[name])}  {name}\r\n" for name in sorted(files) if name != SUMS)


def folder(archive):
    """The archive's one top-level folder: Volmarin-<version>/ for Volmarin-<version>-windows.zip."""
    return pathlib.Path(archive).name.removesuffix("-windows.zip") + "/"


def entry(name, epoch):
    # A zip entry cannot be older than 1980.
    info = zipfile.ZipInfo(name, date_time=time.gmtime(max(epoch, 315532800))[:6])
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3  # Unix, for the one fixed mode below; no owner
    info.external_attr = FILE_MODE << 16
    return info


def pack(stage, archive, epoch):
    stage = pathlib.Path(stage)
    (stage / SUMS).unlink(missing_ok=True)
    files = {p.relative_to(stage).as_posix(): p.read_bytes() for p in stage.rglob("*") if p.is_file()}
    files[SUMS] = sums_text(files).encode()
    (stage / SUMS).write_bytes(files[SUMS])
    if sorted(files) != SHIPPED:
        sys.exit(f"{stage} holds {sorted(files)}, not {SHIPPED}")
    with zipfile.ZipFile(archive, "w") as zf:
        for name in SHIPPED:
            zf.writestr(entry(folder(archive) + name, epoch), files[name], compresslevel=9)


def read(archive):
    """The archive's entries and its files by the names SHA256SUMS gives them."""
    with zipfile.ZipFile(archive) as zf:
        infos = zf.infolist()
        top = folder(archive)
        files = {info.filename.removeprefix(top): zf.read(info) for info in infos}
        return zf, infos, files


def verify(archive, version, license_path):
    problems = []
    expected_name = f"Volmarin-{version}-windows.zip"
    if pathlib.Path(archive).name != expected_name:
        problems.append(f"is named {pathlib.Path(archive).name}, not {expected_name}")
    zf, infos, files = read(archive)
    names = [info.filename for info in infos]
    expected = [folder(archive) + name for name in SHIPPED]
    if names != expected:
        problems.append(f"holds {names}, not {expected} in that order")
    if zf.comment:
        problems.append("has an archive comment")
    stamps = {info.date_time for info in infos}
    if len(stamps) != 1:
        problems.append(f"has entries with different times: {sorted(stamps)}")
    for info in infos:
        if info.extra or info.comment:
            problems.append(f"{info.filename}: has extra fields or a comment")
        if info.create_system != 3 or info.external_attr != FILE_MODE << 16:
            problems.append(f"{info.filename}: has other file attributes than mode {FILE_MODE:o}")
        if info.compress_type != zipfile.ZIP_DEFLATED:
            problems.append(f"{info.filename}: is not deflated")
    if SUMS in files:
        if files[SUMS].decode() != sums_text(files):
            problems.append(f"{SUMS} does not match the files:\n{files[SUMS].decode()}")
    for name in TEXTS:
        text = files.get(name, b"")
        if text.replace(b"\r\n", b"").count(b"\n") or not text.endswith(b"\r\n"):
            problems.append(f"{name}: lines do not all end in CRLF")
    if files.get("LICENSE", b"").replace(b"\r\n", b"\n") != pathlib.Path(license_path).read_bytes():
        problems.append(f"LICENSE differs from {license_path}")
    readme = files.get("README.txt", b"").decode("ascii", "replace")
    for needed in (f"Volmarin {version}", "Windows Vista", "reg import", "Exit codes",
                   "certutil -hashfile", "THIRD-PARTY-NOTICES.txt"):
        if needed not in readme:
            problems.append(f"README.txt does not say {needed!r}")
    if not re.search(r"\bcommit [0-9a-f]{40}\b", readme):
        problems.append("README.txt does not name the commit it was built from")
    for name in SHIPPED:
        if name.endswith(".exe") and not files.get(name, b"").startswith(b"MZ"):
            problems.append(f"{name}: is not a Windows program")
    for problem in problems:
        print(f"{archive}: {problem}")
    if problems:
        sys.exit(1)
    size = pathlib.Path(archive).stat().st_size
    print(f"{archive}: {size} bytes, {len(names)} files, SHA256SUMS matches")


def main(argv):
    if len(argv) == 5 and argv[1] == "pack":
        pack(argv[2], argv[3], int(argv[4]))
    elif len(argv) == 5 and argv[1] == "verify":
        verify(argv[2], argv[3], argv[4])
    elif len(argv) == 3 and argv[1] == "sums":
        sys.stdout.write(read(argv[2])[2][SUMS].decode().replace("\r\n", "\n"))
    elif len(argv) == 5 and argv[1] == "extract":
        pathlib.Path(argv[4]).write_bytes(read(argv[2])[2][argv[3]])
    elif len(argv) == 3 and argv[1] == "epoch":
        print(calendar.timegm(read(argv[2])[1][0].date_time + (0, 0, -1)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
