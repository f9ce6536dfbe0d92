"""What the source checks (check-loads, check-pictures, check-words) share: walking the product's
C++ sources line by line, and reporting what a check found."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def source_lines(tops, root=ROOT, skip=()):
    """(relative path, line number, line) of every C++ source below the folders `tops`, in a stable
    order; files named in `skip` are left out."""
    for top in tops:
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders.sort()
            for name in sorted(files):
                if not name.endswith((".cpp", ".h", ".cc", ".hpp")):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, root)
                if relative in skip:
                    continue
                with open(path, encoding="utf-8") as source:
                    for number, line in enumerate(source, 1):
                        yield relative, number, line


def report(found, name, advice):
    """Prints each finding and answers the exit status: 1 with `advice` when there is any."""
    for line in found:
        print(line)
    if found:
        print(f"{name}: {advice}", file=sys.stderr)
        return 1
    return 0
