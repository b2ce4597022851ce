"""example.py ARCHIVE DIR OUT [KEY.pem PUB.pem]: archive DIR, list it with
each file's contents checked, and extract it beneath OUT."""
import sys

import skorva

archive, tree, out = sys.argv[1:4]
key, pub = (sys.argv[4:6] + [None, None])[:2]
skorva.create(archive, ["."], root=tree, zstd=3 if archive.endswith(".zst") else None, key=key)
with skorva.open(archive, key=pub) as a:
    for entry in a:
        data = entry.read()  # checked against its digest
        print(f"{entry.kind:8} {entry.mode:04o} {len(data):10} {entry.name}")
print(a.seal)
try:
    skorva.extract(archive, out, key=pub)
except skorva.Error as e:
    sys.exit(f"example.py: {e}")
