"""One product host: every web address or host name of the product that the
program's own sources name (hints, fix texts, built-in addresses, the page's
texts) is the host in ui/src/product.json or a name under it.

    python3 product_host_test.py <source root>
"""
import json
import os
import re
import sys

# A host name ending in the product's name and a top-level domain; the error
# category names of the C++ side ("tolvek.file") are not host names.
HOST = re.compile(r"(?<![A-Za-z0-9_-])((?:[A-Za-z0-9*-]+\.)*tolvek\.(?:io|net|com|org|app|dev|ai|co|cloud|de|eu|info|xyz))\b")
FOLDERS = ["core/src", "app/src", "app/fixture", "ui/src", "ui/index.html", "ui/public"]
TEXT = (".cpp", ".hpp", ".ts", ".tsx", ".js", ".mjs", ".html", ".css", ".json", ".txt")


def files(root):
    for entry in FOLDERS:
        path = os.path.join(root, entry)
        if os.path.isfile(path):
            yield path
        for folder, _, names in os.walk(path):
            for name in names:
                if name.endswith(TEXT):
                    yield os.path.join(folder, name)


def main():
    root = sys.argv[1]
    with open(os.path.join(root, "ui/src/product.json"), encoding="utf-8") as table:
        product = json.load(table)["host"]
    assert re.fullmatch(r"[a-z0-9-]+(\.[a-z0-9-]+)+", product), product
    seen, wrong = 0, []
    for path in files(root):
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                for host in HOST.findall(line):
                    seen += 1
                    if host.lower() != product and not host.lower().endswith("." + product):
                        wrong.append("%s:%d: %s" % (os.path.relpath(path, root), number, host))
    if wrong:
        print("hosts other than %s:\n  %s" % (product, "\n  ".join(wrong)))
        return 1
    print("%d names of the product's host, all %s" % (seen, product))
    return 0


if __name__ == "__main__":
    sys.exit(main())
