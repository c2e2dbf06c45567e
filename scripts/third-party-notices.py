#!/usr/bin/env python3
"""Writes and checks THIRD-PARTY-NOTICES.txt, the licences of the libraries
linked into the programs, from the link maps the build writes.

write NOTICES VERSION MAP...
    Finds every library and object of the toolchain that the maps link in,
    the Debian package that installed it, and writes NOTICES with the licence
    text of each, taken from that package's copyright file (CRLF, for
    Notepad). Fails for a library it knows no notice for.
check NOTICES VERSION MAP...
    Checks that NOTICES has the notice of every statically linked library
    in the maps, as the installed packages state it now.

Only the toolchain's files are looked up; the project's own objects and
libraries (relative paths in the map) are Volmarin's, under LICENSE.
"""

import os
import re
import subprocess
import sys

GCC_EXCEPTION_LIBRARIES = {
    # GCC's runtime libraries that its copyright file puts under the GCC
    # Runtime Library Exception; any other (libquadmath is LGPL) needs a
    # notice of its own before it may be linked.
    "crtbegin.o", "crtend.o", "libgcc.a", "libgcc_eh.a", "libstdc++.a",
    "libsupc++.a", "libssp.a", "libssp_nonshared.a", "libatomic.a",
}
# Profiling objects of the MinGW-w64 runtime carry other licences (GPL);
# they are linked only with -pg, so their notices are left out and linking
# one fails here.
MINGW_LEFT_OUT = re.compile(r"(gcrt\d?\.o|libgmon\.a)$")


def linked_files(map_path):
    """The toolchain's archives and objects that the map links in."""
    text = open(map_path, encoding="utf-8", errors="replace").read()
    # Archive members pulled in (column 0: ARCHIVE(MEMBER)) and objects loaded whole.
    found = re.findall(r"^(/\S+?\.a)\(", text, re.M) + re.findall(r"^LOAD (/\S+\.o)$", text, re.M)
    return {os.path.normpath(path) for path in found}


def owners(paths):
    """The installed Debian package of each file."""
    result = subprocess.run(["dpkg-query", "-S", *sorted(paths)], capture_output=True, text=True,
                            env=dict(os.environ, LC_ALL="C"))
    owner = {}
    for line in result.stdout.splitlines():
        package, _, path = line.partition(": ")
        owner[path] = package.split(":")[0]
    return owner


def version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True,
                          text=True, check=True).stdout


def copyright_text(package):
    with open(f"/usr/share/doc/{package}/copyright", encoding="utf-8") as file:
        return file.read()


def component(path, package):
    """Which notice covers a file: a name, or None when none is known."""
    name = os.path.basename(path)
    if re.fullmatch(r"mingw-w64-[a-z0-9-]+-dev", package):
        if re.fullmatch(r"lib(win)?pthread\.a", name):
            return "winpthreads"
        return None if MINGW_LEFT_OUT.search(name) else "MinGW-w64 runtime"
    if re.fullmatch(r"g(cc|\+\+)-mingw-w64-[a-z0-9-]+", package) and name in GCC_EXCEPTION_LIBRARIES:
        return "GCC runtime libraries"
    return None


# --- the texts, from the copyright files --------------------------------------

def paragraphs(text):
    return [p for p in re.split(r"\n[ \t]*\n", text.strip("\n")) if p.strip()]


def field(paragraph, name):
    """A field of a machine-readable (DEP-5) copyright paragraph, continuation lines included."""
    match = re.search(rf"^{name}:[ \t]*(.*(?:\n[ \t].*)*)", paragraph, re.M)
    return match.group(1) if match else None


def mingw_notice(text, wanted):
    """The Files paragraphs of the mingw-w64 copyright file that cover the
    linked part (wanted: its files' patterns), with the licences they name."""
    chosen, licences = [], {}
    for paragraph in paragraphs(text):
        files = field(paragraph, "Files")
        if files is None:
            licence = field(paragraph, "License")
            if licence is not None:
                licences[licence.split("\n")[0].strip()] = paragraph
            continue
        if any(wanted(pattern) for pattern in files.split()):
            chosen.append(paragraph)
    # A licence named by its short name alone is stated once, in a paragraph of its own.
    named = []
    for paragraph in chosen:
        licence = field(paragraph, "License")
        if "\n" not in licence.strip():
            for short in re.split(r"\s+(?:and|or)\s+", licence.strip()):
                if short in licences and licences[short] not in named:
                    named.append(licences[short])
                elif short not in licences and short not in ("public-domain",):
                    sys.exit(f"the mingw-w64 copyright file names the licence {short} without its text")
    return "\n\n".join(chosen + named)


def mingw_runtime(text):
    return mingw_notice(text, lambda p: p == "*" or (p.startswith("mingw-w64-crt/")
                                                     and not p.startswith("mingw-w64-crt/profile/")))


def winpthreads(text):
    return mingw_notice(text, lambda p: p.startswith("mingw-w64-libraries/winpthreads/")
                        and not p.startswith("mingw-w64-libraries/winpthreads/tests_pthread/"))


def between(text, start, end):
    """The text from the line starting with start up to the line with end."""
    match = re.search(rf"^{re.escape(start)}.*?{re.escape(end)}[^\n]*", text, re.M | re.S)
    if not match:
        sys.exit(f"the GCC copyright file has no part from {start!r} to {end!r}")
    return match.group(0)


def gcc_runtime(text):
    parts = [between(text, "GCC is Copyright", "libvtv"),
             between(text, "GCC RUNTIME LIBRARY EXCEPTION", "copyleft\nrequirements of the license of GCC.")]
    # The GPL's own text, where the copyright file says it is.
    gpl = re.search(r"version 3 of this\s+license in `(/usr/share/common-licenses/GPL-3)'", text)
    if not gpl:
        sys.exit("the GCC copyright file does not say where the GPL version 3 is")
    with open(gpl.group(1), encoding="utf-8") as file:
        parts.append(file.read().strip("\n"))
    return "\n\n\n".join(parts)


TEXTS = {"MinGW-w64 runtime": mingw_runtime, "winpthreads": winpthreads,
         "GCC runtime libraries": gcc_runtime}
ABOUT = {
    "MinGW-w64 runtime": "The MinGW-w64 runtime: the start-up code, C library additions and the\n"
                         "import libraries of Windows' DLLs.",
    "winpthreads": "winpthreads, the POSIX threads library of MinGW-w64 that GCC's C++ library\n"
                   "uses for its threads.",
    "GCC runtime libraries": "GCC's runtime libraries: libgcc, the C++ library and libssp, the stack\n"
                             "protector's and _FORTIFY_SOURCE's support library, all under the GCC\n"
                             "Runtime Library Exception, which lets them be linked into programs\n"
                             "under any licence.",
}


def notices(version_name, maps):
    files = set().union(*(linked_files(m) for m in maps))
    owner = owners(files)
    used, problems = {}, []
    for path in sorted(files):
        package = owner.get(path)
        name = component(path, package) if package else None
        if name is None:
            problems.append(f"{path} ({package or 'no Debian package'}) is linked in, but no notice"
                            " is known for it: add its licence to scripts/third-party-notices.py")
            continue
        used.setdefault(name, {}).setdefault(package, set()).add(os.path.basename(path))
    if problems:
        sys.exit("\n".join(problems))
    out = [f"Third-party software in Volmarin {version_name}",
           "=" * len(f"Third-party software in Volmarin {version_name}"), "",
           "The programs in this archive are Volmarin's own code (see LICENSE),",
           "linked statically with the libraries below, from the toolchain they were",
           "built with. Each licence is given as the toolchain's Debian package states",
           "it in its copyright file.", ""]
    for number, name in enumerate(sorted(used), 1):
        out += [f"{number}. {name}", "-" * len(f"{number}. {name}"), ABOUT[name], ""]
        texts = []
        for package in sorted(used[name]):
            out.append(f"Linked from the Debian package {package} {version(package)}:")
            out.append("  " + " ".join(sorted(used[name][package])))
            text = TEXTS[name](copyright_text(package))
            if text not in texts:
                texts.append(text)
        out.append("")
        for text in texts:
            out += [text, ""]
    return "\n".join(out).replace("\n", "\r\n"), used


def main(argv):
    if len(argv) >= 5 and argv[1] in ("write", "check"):
        path, version_name, maps = argv[2], argv[3], argv[4:]
        text, used = notices(version_name, maps)
        data = text.encode("utf-8")
        if argv[1] == "write":
            with open(path, "wb") as file:
                file.write(data)
        else:
            with open(path, "rb") as file:
                found = file.read()
            if found != data:
                sys.exit(f"{path} differs from the notices of the libraries the maps link in,"
                         " as the installed packages state them")
        for name in sorted(used):
            libraries = sorted(set().union(*used[name].values()))
            print(f"{name}: {', '.join(libraries)}")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
