#!/usr/bin/env python3
"""Signs a Corvanta update manifest with the release's Ed25519 key.

    scripts/sign-update.py <private key (PEM)> <update_manifest.json>

puts packages.windows_x64.hotpatch.signature into the manifest (rewritten in
place): the signature, as 128 hexadecimal digits, of the text the program
checks, one "name=value" line each:

    corvanta-update
    latest_version=<latest_version>
    sha256=<the payload's SHA-256: blanks and ' removed, a-z upper-cased>
    update_server_url=<update_server_url>

(an absent or non-text field is empty). Sign after the last change to any of
these fields. The key is used through `openssl pkeyutl`; it never leaves the
machine that runs this.
"""
import json
import os
import subprocess
import sys
import tempfile


def text_field(value):
    return value if isinstance(value, str) else ""


def signed_text(manifest):
    hotpatch = manifest.get("packages", {}).get("windows_x64", {}).get("hotpatch", {})
    raw_hash = text_field(hotpatch.get("sha256")).strip().replace("'", "")
    hash_text = "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in raw_hash)
    return ("corvanta-update\n"
            f"latest_version={text_field(manifest.get('latest_version'))}\n"
            f"sha256={hash_text}\n"
            f"update_server_url={text_field(manifest.get('update_server_url'))}\n")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    key, path = sys.argv[1], sys.argv[2]
    with open(path, encoding="utf-8") as f:
        manifest = json.load(f)
    with tempfile.NamedTemporaryFile(delete=False) as message:
        message.write(signed_text(manifest).encode("utf-8"))
    try:
        signature = subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", message.name],
            check=True, capture_output=True).stdout
    finally:
        os.unlink(message.name)
    packages = manifest.setdefault("packages", {}).setdefault("windows_x64", {})
    packages.setdefault("hotpatch", {})["signature"] = signature.hex()
    with open(path, "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=2)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
