#!/usr/bin/env python3
"""Makes an app's Debian package from a package folder (see package-app.sh).

The package installs under /usr/share/<id>/, its launcher /usr/bin/<name>
runs the shell installed beside it on that folder, and each user's library
stays under their own XDG data folder, where the shell puts it.
"""
import argparse
import gzip
import os
import plistlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile
from xml.sax.saxutils import escape

SHELL_PACKAGE = "vantrel-shell"
MAINTAINER = "Vantrel maintainers <maintainers@vantrel.example>"
# Where the app's icon is named in Info.plist: an SVG or PNG file in the
# package, by its path inside it.
ICON_KEY = "VantrelIcon"
DEFAULT_CATEGORIES = "Office;Viewer;"
# A desktop application id: dot-separated elements of letters, digits, "_"
# and "-", none starting with a digit, at least two, at most 255 characters.
ELEMENT = re.compile(r"^[A-Za-z_-][A-Za-z0-9_-]*$")
DEBIAN_VERSION = re.compile(r"^[0-9][A-Za-z0-9.+~-]*$")


class Refusal(Exception):
    pass


def application_id(identifier):
    elements = identifier.split(".")
    if len(identifier) > 255 or len(elements) < 2 or not all(ELEMENT.match(e) for e in elements):
        raise Refusal("CFBundleIdentifier %r is not a desktop application id (dot-separated "
                      "names of letters, digits, '_' and '-', not starting with a digit)"
                      % identifier)
    return identifier


def debian_name(app_id):
    name = app_id.lower().replace("_", "-")
    if not re.match(r"^[a-z0-9][a-z0-9+.-]+$", name):
        raise Refusal("CFBundleIdentifier %r makes no Debian package name" % app_id)
    return name


def info_string(info, key, default=None):
    value = info.get(key, default)
    if value is None:
        raise Refusal("Info.plist has no %s" % key)
    if not isinstance(value, str) or not value.strip() or "\n" in value or "\r" in value:
        raise Refusal("Info.plist's %s must be one line of text" % key)
    return value.strip()


def read_info(package):
    try:
        with open(os.path.join(package, "Info.plist"), "rb") as source:
            info = plistlib.load(source)
    except (OSError, plistlib.InvalidFileException, ValueError) as error:
        raise Refusal("cannot read %s/Info.plist: %s" % (package, error))
    if not isinstance(info, dict):
        raise Refusal("Info.plist is not a dictionary")
    return info


def icon_file(package, info):
    """The icon's real path inside the package, and its extension."""
    name = info_string(info, ICON_KEY)
    if os.path.isabs(name):
        raise Refusal("%s must name a file inside the package" % ICON_KEY)
    root = os.path.realpath(package)
    path = os.path.realpath(os.path.join(root, name))
    if os.path.commonpath([root, path]) != root or not os.path.isfile(path):
        raise Refusal("%s names %r, which is not a file inside the package" % (ICON_KEY, name))
    extension = os.path.splitext(path)[1].lower()
    if extension not in (".svg", ".png"):
        raise Refusal("%s must name an SVG or PNG file" % ICON_KEY)
    return path, extension


def png_size(path):
    with open(path, "rb") as source:
        header = source.read(24)
    if header[:8] != b"\x89PNG\r\n\x1a\n" or header[12:16] != b"IHDR":
        raise Refusal("the icon is not a PNG file")
    width, height = int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")
    if width != height or width not in (16, 22, 24, 32, 48, 64, 128, 256, 512):
        raise Refusal("a PNG icon must be square, 16 to 512 pixels (it is %dx%d)"
                      % (width, height))
    return width


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    with open(path, "w", encoding="utf-8") as target:
        target.write(text)
    os.chmod(path, mode)


def copy_package(package, target):
    """Copies the package, links followed, without anything that is not a
    plain file or folder; every file readable by all, none executable."""
    root = os.path.realpath(package)
    for directory, folders, files in os.walk(root, followlinks=False):
        relative = os.path.relpath(directory, root)
        os.makedirs(os.path.join(target, relative), mode=0o755, exist_ok=True)
        folders[:] = [f for f in folders if not os.path.islink(os.path.join(directory, f))]
        for name in files:
            source = os.path.join(directory, name)
            real = os.path.realpath(source)
            if os.path.commonpath([root, real]) != root or not os.path.isfile(real):
                print("package-app: left out %s (not a file inside the package)"
                      % os.path.join(relative, name), file=sys.stderr)
                continue
            destination = os.path.join(target, relative, name)
            shutil.copyfile(real, destination)
            os.chmod(destination, 0o644)


def desktop_entry(app_id, command, name, summary, categories):
    return ("[Desktop Entry]\n"
            "Type=Application\n"
            "Name=%s\n"
            "Comment=%s\n"
            "Exec=%s\n"
            "Icon=%s\n"
            "StartupWMClass=%s\n"
            "StartupNotify=true\n"
            "Terminal=false\n"
            "Categories=%s\n" % (name, summary, command, app_id, app_id, categories))


def metainfo(app_id, name, summary, version, command):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<component type=\"desktop-application\">\n"
            "  <id>%s</id>\n"
            "  <metadata_license>CC0-1.0</metadata_license>\n"
            "  <name>%s</name>\n"
            "  <summary>%s</summary>\n"
            "  <description>\n"
            "    <p>%s runs in the Vantrel shell: its pages, the editions it keeps on this\n"
            "    computer and its reader's account, in a window of its own.</p>\n"
            "  </description>\n"
            "  <developer_name>Vantrel</developer_name>\n"
            "  <launchable type=\"desktop-id\">%s.desktop</launchable>\n"
            "  <provides>\n"
            "    <binary>%s</binary>\n"
            "  </provides>\n"
            "  <content_rating type=\"oars-1.1\"/>\n"
            "  <releases>\n"
            "    <release version=\"%s\" date=\"2026-12-14\"/>\n"
            "  </releases>\n"
            "</component>\n" % (escape(app_id), escape(name), escape(summary), escape(name),
                                escape(app_id), escape(command), escape(version)))


def launcher(app_id, name):
    # The shell and the package are found from the launcher's own place, so
    # the app runs wherever the tree was unpacked.
    return ("#!/bin/sh\n"
            "# Starts %s: the Vantrel shell on its package.\n"
            "here=$(dirname \"$(readlink -f \"$0\")\")\n"
            "exec \"$here/vantrel-shell\" run --package \"$here/../share/%s\" \"$@\"\n"
            % (name.replace("\n", " "), app_id))


def build(package, output):
    info = read_info(package)
    app_id = application_id(info_string(info, "CFBundleIdentifier"))
    name = debian_name(app_id)
    display_name = info_string(info, "CFBundleDisplayName", info.get("CFBundleName", app_id))
    version = info_string(info, "CFBundleShortVersionString")
    if not DEBIAN_VERSION.match(version):
        raise Refusal("CFBundleShortVersionString %r is not a package version" % version)
    summary = info_string(info, "VantrelAppSummary", "A reading app")
    categories = info_string(info, "VantrelDesktopCategories", DEFAULT_CATEGORIES)
    if not re.match(r"^([A-Za-z0-9-]+;)+$", categories):
        raise Refusal("VantrelDesktopCategories must be a list such as 'Office;Viewer;'")
    icon, extension = icon_file(package, info)
    if extension == ".png":
        size = png_size(icon)
        icon_folder = "%dx%d" % (size, size)
    else:
        icon_folder = "scalable"

    with tempfile.TemporaryDirectory() as scratch:
        root = os.path.join(scratch, "root")
        usr = os.path.join(root, "usr")
        copy_package(package, os.path.join(usr, "share", app_id))
        write(os.path.join(usr, "bin", name), launcher(app_id, display_name), 0o755)
        write(os.path.join(usr, "share", "applications", app_id + ".desktop"),
              desktop_entry(app_id, name, display_name, summary, categories))
        icon_target = os.path.join(usr, "share", "icons", "hicolor", icon_folder, "apps",
                                   app_id + extension)
        os.makedirs(os.path.dirname(icon_target), mode=0o755)
        shutil.copyfile(icon, icon_target)
        os.chmod(icon_target, 0o644)
        write(os.path.join(usr, "share", "metainfo", app_id + ".metainfo.xml"),
              metainfo(app_id, display_name, summary, version, name))
        doc = os.path.join(usr, "share", "doc", name)
        write(os.path.join(doc, "copyright"),
              "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
              "Upstream-Name: %s\n\nFiles: *\nCopyright: the publisher of %s\n"
              "License: proprietary\n All rights reserved.\n" % (name, display_name))
        changelog = ("%s (%s) unstable; urgency=medium\n\n  * Version %s of %s.\n\n"
                     " -- %s  Mon, 14 Dec 2026 12:00:00 +0000\n"
                     % (name, version, version, display_name, MAINTAINER))
        with open(os.path.join(doc, "changelog.gz"), "wb") as target:
            with gzip.GzipFile(filename="", mode="wb", fileobj=target, compresslevel=9,
                               mtime=0) as compressed:
                compressed.write(changelog.encode("utf-8"))
        os.chmod(os.path.join(doc, "changelog.gz"), 0o644)
        for directory, folders, _ in os.walk(root):
            for folder in folders:
                os.chmod(os.path.join(directory, folder), 0o755)

        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)
        control = ("Package: %s\n"
                   "Version: %s\n"
                   "Architecture: all\n"
                   "Maintainer: %s\n"
                   "Installed-Size: %d\n"
                   "Depends: %s\n"
                   "Section: web\n"
                   "Priority: optional\n"
                   "Description: %s\n"
                   " %s, a Vantrel app: it runs in the Vantrel shell.\n"
                   % (name, version, MAINTAINER, (size + 1023) // 1024, SHELL_PACKAGE,
                      summary, display_name))
        write(os.path.join(root, "DEBIAN", "control"), control)
        os.makedirs(output, exist_ok=True)
        deb = os.path.join(output, "%s_%s_all.deb" % (name, version))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", root, deb],
                       check=True, stdout=subprocess.DEVNULL)
    return deb


def main():
    parser = argparse.ArgumentParser(
        prog="package-app.sh",
        description="Make an app's Debian package (desktop entry, icon, AppStream "
                    "metainfo) from a package folder.")
    parser.add_argument("--package", required=True, help="the package folder")
    parser.add_argument("--output", default=".", help="where to write the .deb (default: here)")
    arguments = parser.parse_args()
    try:
        print(os.path.abspath(build(arguments.package, arguments.output)))
    except Refusal as refusal:
        print("package-app: %s" % refusal, file=sys.stderr)
        return 2
    except subprocess.CalledProcessError as error:
        print("package-app: %s failed" % error.cmd[0], file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
