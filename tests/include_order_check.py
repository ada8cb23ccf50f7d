#!/usr/bin/env python3
"""Fails when an include in src/ or host/ points up the folder order, or when a
toolkit header is included outside src/platform/linux.

Usage: include_order_check.py PROJECT_ROOT
"""
import os
import re
import sys

# Lower folders first; a folder may include its own and lower ones only.
ORDER = [["platform"], ["editions"], ["webservice"], ["common"], ["commands"],
         ["downloads", "tracking"], ["bridge"], ["shell"], ["host"]]
RANK = {folder: rank for rank, folders in enumerate(ORDER) for folder in folders}
TOOLKIT = re.compile(r'#\s*include\s*<(glib|gio|gtk|gdk|webkit|jsc|libsoup|curl/|sqlite3|plist/'
                     r'|archive|openssl/)')
LOCAL = re.compile(r'#\s*include\s*"([A-Za-z_]+)/([^"]*)"')
# The Linux layer's folders are the binaries their files link into: each may
# include the base and itself only, so a module never reaches into another.
LINUX_PARTS = {"base", "network", "window", "launcher"}


def folder_of(relative):
    parts = relative.split(os.sep)
    if parts[0] == "src":
        return parts[1], len(parts) > 3 and parts[2] == "linux"
    return parts[0], False


def main(root):
    problems = []
    for top in ("src", "host"):
        for directory, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(directory, name)
                relative = os.path.relpath(path, root)
                folder, linux = folder_of(relative)
                with open(path, errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        where = "%s:%d" % (relative, number)
                        if TOOLKIT.search(line) and not linux and folder != "host":
                            problems.append("%s: toolkit header outside src/platform/linux" % where)
                        match = LOCAL.search(line)
                        if not match:
                            continue
                        target = match.group(1)
                        if folder not in RANK or target not in RANK:
                            if folder in RANK and os.path.isdir(os.path.join(root, "src", target)):
                                problems.append("%s: folder %s has no place in the order" %
                                                (where, target))
                            continue
                        if target == "platform" and match.group(2).startswith("linux/") \
                                and not linux and folder != "host":
                            problems.append("%s: only the host and the Linux layer include it"
                                            % where)
                        elif target == "platform" and match.group(2).startswith("linux/") \
                                and linux:
                            part = relative.split(os.sep)[3]
                            included = match.group(2).split("/")[1]
                            if part not in LINUX_PARTS or included not in LINUX_PARTS:
                                problems.append("%s: the Linux layer's files sit in one of %s"
                                                % (where, ", ".join(sorted(LINUX_PARTS))))
                            elif included not in ("base", part):
                                problems.append("%s: linux/%s includes linux/%s" %
                                                (where, part, included))
                        elif target != folder and RANK[target] >= RANK[folder]:
                            problems.append("%s: %s includes %s, which is not below it" %
                                            (where, folder, target))
    for folder in sorted(os.listdir(os.path.join(root, "src"))):
        if os.path.isdir(os.path.join(root, "src", folder)) and folder not in RANK:
            problems.append("src/%s: folder has no place in the order" % folder)
    print("\n".join(problems) if problems else "includes point down the folder order")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
