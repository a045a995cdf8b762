#!/usr/bin/env python3
"""Checks scripts/make-keys.sh and scripts/sign.sh: what they write on success,
and that every refusal is one line with the command's prefix and leaves no
file behind.

  signing_test.py WORK IMAGE...

WORK is made afresh (inside the build tree: the keys never leave it); each
IMAGE is an unsigned EFI application, copied into WORK before it is signed.
"""
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import uuid
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"
KEY_FILES = sorted([f"{name}.{kind}" for name in ("PK", "KEK", "db") for kind in ("key", "crt", "esl", "auth")] + ["db.cer"])

sys.path.insert(0, str(Path(__file__).resolve().parent))
from expect import expect, failures  # noqa: E402


def run(*argv, env=None):
    return subprocess.run([str(arg) for arg in argv], capture_output=True, text=True, env=env,
                          stdin=subprocess.DEVNULL, timeout=120)


def check_verifies(signed, cert, others):
    """sbverify accepts SIGNED with CERT, the certificate that signed it, and
    refuses it with each of OTHERS."""
    signed = Path(signed)
    expect(run("sbverify", "--cert", cert, signed).returncode == 0,
           f"sbverify refused {signed.name} with {Path(cert).name}")
    for wrong in others:
        expect(run("sbverify", "--cert", wrong, signed).returncode != 0, f"sbverify accepted {signed.name} with {wrong}")


def snapshot(directory):
    """Every file under DIRECTORY with the digest of its bytes and its mode."""
    return {str(path.relative_to(directory)): (hashlib.sha256(path.read_bytes()).hexdigest(), path.stat().st_mode)
            for path in sorted(directory.rglob("*")) if path.is_file()}


def refused(what, result, prefix, reason):
    message = result.stderr.rstrip("\n")
    expect(result.returncode == 1, f"{what}: exit status {result.returncode}, want 1")
    expect(result.stdout == "", f"{what}: printed {result.stdout!r}")
    expect("\n" not in message and message.startswith(prefix) and reason in message,
           f"{what}: said {message!r}, want one line '{prefix}...{reason}...'")


# The variables a key set writes, each with its vendor GUID and the key that
# must have signed its write.
VARIABLES = [("PK", "8be4df61-93ca-11d2-aa0d-00e098032b8c", "PK"),
             ("KEK", "8be4df61-93ca-11d2-aa0d-00e098032b8c", "PK"),
             ("db", "d719b2cb-3d3a-4596-a3bc-dad00e67656f", "KEK")]
# Non-volatile, boot-service and runtime access, time-based authenticated
# write: what the firmware is asked for with setenv -e -nv -bs -rt -at.
ATTRIBUTES = 0x27


def der_length(length):
    if length < 0x80:
        return bytes([length])
    octets = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def check_authenticated_write(keys, work, name, vendor, parent):
    """NAME.auth must be the time stamp, a PKCS#7 certificate and NAME.esl, the
    certificate signing what the firmware checks (the variable's name, vendor
    GUID, attributes, the time stamp and the list) with the parent's key."""
    auth = (keys / f"{name}.auth").read_bytes()
    length, revision, kind = struct.unpack_from("<IHH", auth, 16)
    if not expect((revision, kind, uuid.UUID(bytes_le=auth[24:40]))
                  == (0x200, 0x0EF1, uuid.UUID("4aafd29d-68df-49ee-8aa9-347d375665a7")),
                  f"{name}.auth does not hold a PKCS#7 certificate"):
        return
    expect(auth[16 + length:] == (keys / f"{name}.esl").read_bytes(), f"{name}.auth does not write {name}.esl")
    signed = (name.encode("utf-16-le") + uuid.UUID(vendor).bytes_le + struct.pack("<I", ATTRIBUTES)
              + auth[:16] + auth[16 + length:])
    # The certificate is a bare SignedData; openssl wants it in a ContentInfo.
    signed_data = auth[40:16 + length]
    oid = bytes.fromhex("06092a864886f70d010702")
    content = b"\xa0" + der_length(len(signed_data)) + signed_data
    (work / "auth.p7").write_bytes(b"\x30" + der_length(len(oid) + len(content)) + oid + content)
    (work / "auth.data").write_bytes(signed)
    for signer in ("PK", "KEK", "db"):
        verified = run("openssl", "cms", "-verify", "-inform", "DER", "-in", work / "auth.p7", "-binary",
                       "-content", work / "auth.data", "-nointern", "-certfile", keys / f"{signer}.crt",
                       "-CAfile", keys / f"{signer}.crt", "-purpose", "any", "-out", "/dev/null").returncode == 0
        expect(verified == (signer == parent),
               f"{name}.auth {'verifies' if verified else 'does not verify'} with {signer}.crt")
    (work / "auth.p7").unlink()
    (work / "auth.data").unlink()


def check_make_keys(work):
    keys = work / "keys"
    result = run(SCRIPTS / "make-keys.sh", keys)
    if not expect(result.returncode == 0, f"make-keys failed: {result.stderr.strip()}"):
        return None
    expect(sorted(os.listdir(keys)) == KEY_FILES, f"make-keys wrote {sorted(os.listdir(keys))}")
    for name in ("PK", "KEK", "db"):
        expect((keys / f"{name}.key").stat().st_mode & 0o777 == 0o600, f"{name}.key is not mode 0600")
        expect(run("openssl", "pkey", "-in", keys / f"{name}.key", "-noout").returncode == 0,
               f"{name}.key is not a PEM key")
        expect((keys / f"{name}.crt").read_text().startswith("-----BEGIN CERTIFICATE-----"),
               f"{name}.crt is not a PEM certificate")
        # An EFI signature list starts with the X.509 signature type's GUID.
        expect((keys / f"{name}.esl").read_bytes()[:16].hex() == "a159c0a5e494a74a87b5ab155c2bf072",
               f"{name}.esl is not an X.509 signature list")
    for name, vendor, parent in VARIABLES:
        check_authenticated_write(keys, work, name, vendor, parent)
    der = subprocess.run(["openssl", "x509", "-in", keys / "db.crt", "-outform", "DER"], capture_output=True)
    expect(der.returncode == 0 and (keys / "db.cer").read_bytes() == der.stdout, "db.cer is not db.crt in DER")
    # A second set is another set.
    other = work / "other-keys"
    run(SCRIPTS / "make-keys.sh", other)
    expect((other / "db.crt").read_bytes() != (keys / "db.crt").read_bytes(), "two key sets share a certificate")

    # Refusals: nothing in the directory changes and nothing is left behind.
    partial = work / "partial"
    partial.mkdir()
    (partial / "KEK.key").write_text("an earlier key\n")
    plain = work / "plain-file"
    plain.write_text("not a directory\n")
    others = work / "others"
    others.mkdir()
    (others / "notes.txt").write_text("not a key\n")
    # A step that fails after some keys were made: sign-efi-sig-list stubbed.
    stub = work / "bin"
    stub.mkdir()
    (stub / "sign-efi-sig-list").write_text("#!/bin/sh\necho 'cannot sign the list' >&2\nexit 1\n")
    (stub / "sign-efi-sig-list").chmod(0o755)
    stub_env = dict(os.environ, PATH=f"{stub}:{os.environ['PATH']}")
    cases = [
        ("a directory that holds a key set", [keys], None, "already holds keys"),
        ("a directory that holds one key", [partial], None, "already holds keys (KEK.key)"),
        ("a file in place of the directory", [plain], None, "is not a directory"),
        ("a directory that holds other files", [others], None, "is not empty (it holds notes.txt)"),
        ("a directory that cannot be made", ["/proc/nope/keys"], None, "cannot make /proc/nope/keys"),
        ("no directory", [], None, "usage"),
        ("two directories", [work / "x", work / "y"], None, "usage"),
        ("a failing step", [work / "never"], stub_env, "sign-efi-sig-list failed: cannot sign the list"),
    ]
    for what, argv, env, reason in cases:
        before = snapshot(work)
        refused(f"make-keys, {what}", run(SCRIPTS / "make-keys.sh", *argv, env=env), "make-keys: ", reason)
        expect(snapshot(work) == before, f"make-keys, {what}: files changed")
        expect(not (work / "never").exists(), f"make-keys, {what}: made a directory")
    return keys, other


def patched(source, target, offset_of, value):
    """A copy of SOURCE with the 16-bit field at offset_of(pe offset) set."""
    data = bytearray(source.read_bytes())
    pe = int.from_bytes(data[0x3C:0x40], "little")
    data[offset_of(pe):offset_of(pe) + 2] = value.to_bytes(2, "little")
    target.write_bytes(data)
    return target


def check_sign(work, keys, other, images):
    sign = SCRIPTS / "sign.sh"
    key, cert = keys / "db.key", keys / "db.crt"
    inputs = work / "images"
    inputs.mkdir()
    copies = []
    for image in images:
        copies.append(inputs / image.name)
        shutil.copyfile(image, copies[-1])

    # Refusals first, while no image is signed.
    bad = work / "bad"
    bad.mkdir()
    (bad / "garbage.pem").write_text("-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n")
    (bad / "text.efi").write_text("not an application\n" * 40)
    (bad / "mz-only.efi").write_bytes(b"MZ" + bytes(100))
    driver = patched(copies[0], bad / "driver.efi", lambda pe: pe + 24 + 68, 11)  # boot-service driver
    pe32 = patched(copies[0], bad / "pe32-magic.efi", lambda pe: pe + 24, 0x107)  # neither PE32 nor PE32+
    # The same key under a pass phrase, as openssl writes it by default.
    subprocess.run(["openssl", "pkey", "-in", str(key), "-aes256", "-passout", "pass:quillmere",
                    "-out", str(bad / "encrypted.key")], check=True, capture_output=True)
    signed_elsewhere = bad / "signed.efi"
    shutil.copyfile(copies[0], signed_elsewhere)
    run(sign, "--key", other / "db.key", "--cert", other / "db.crt", signed_elsewhere)
    run("mv", f"{signed_elsewhere}.signed", signed_elsewhere)
    image = copies[0]
    # An sbsign that signs nothing: the check with sbverify must catch it.
    stub = work / "sbsign-bin"
    stub.mkdir()
    (stub / "sbsign").write_text('#!/bin/sh\nwhile [ $# -gt 1 ]; do [ "$1" = --output ] && out=$2; shift; done\n'
                                 'cp "$1" "$out"\n')
    (stub / "sbsign").chmod(0o755)
    unsigning = dict(os.environ, PATH=f"{stub}:{os.environ['PATH']}")
    cases = [
        ("no key", ["--cert", cert, image], "no --key given"),
        ("no certificate", ["--key", key, image], "no --cert given"),
        ("a key option without its file", ["--cert", cert, image, "--key"], "option --key needs a value"),
        ("an empty key option", ["--key", "", "--cert", cert, image], "option --key needs a value"),
        ("a trailing key option", ["--cert", cert, "--key"], "option --key needs a value"),
        ("no image", ["--key", key, "--cert", cert], "no IMAGE given"),
        ("an unknown option", ["--keys", key, "--cert", cert, image], "unknown option --keys"),
        ("a missing key", ["--key", work / "nope.key", "--cert", cert, image], "cannot read the key"),
        ("a directory as key", ["--key", bad, "--cert", cert, image], "cannot read the key"),
        ("a key that is no key", ["--key", bad / "garbage.pem", "--cert", cert, image], "is not a PEM private key"),
        ("an encrypted key", ["--key", bad / "encrypted.key", "--cert", cert, image],
         "is encrypted; sbsign needs an unencrypted PEM key"),
        ("a missing certificate", ["--key", key, "--cert", work / "nope.crt", image], "cannot read the certificate"),
        ("a key as certificate", ["--key", key, "--cert", key, image], "is not a PEM certificate"),
        ("the key of another certificate", ["--key", keys / "KEK.key", "--cert", cert, image],
         "does not belong to the certificate"),
        ("a key from another set", ["--key", other / "db.key", "--cert", cert, image],
         "does not belong to the certificate"),
        ("a missing image", ["--key", key, "--cert", cert, work / "nope.efi"], "cannot read the image"),
        ("a text file", ["--key", key, "--cert", cert, bad / "text.efi"], "no MZ header"),
        ("a DOS header alone", ["--key", key, "--cert", cert, bad / "mz-only.efi"], "no PE header"),
        ("an unknown optional header", ["--key", key, "--cert", cert, pe32], "no PE32 or PE32+ optional header"),
        ("a driver, not an application", ["--key", key, "--cert", cert, driver], "subsystem 11, not 10"),
        ("a signed image", ["--key", key, "--cert", cert, signed_elsewhere], "is already signed"),
        ("a good image before a bad one", ["--key", key, "--cert", cert, *copies, bad / "text.efi"], "no MZ header"),
        ("an sbsign that does not sign", ["--key", key, "--cert", cert, *copies], "sbverify refused the signed",
         unsigning),
    ]
    # An earlier signed copy survives a refusal.
    earlier = bad / "text.efi.signed"
    earlier.write_text("an earlier signed copy\n")
    for what, argv, reason, *env in cases:
        before = snapshot(work)
        refused(f"sign, {what}", run(sign, *argv, env=env[0] if env else None), "sign: ", reason)
        expect(snapshot(work) == before, f"sign, {what}: files changed")

    # Success: every image signed beside itself, itself unchanged, the signed
    # copy accepted with its certificate and refused with another.
    before = snapshot(inputs)
    result = run(sign, "--key", key, "--cert", cert, *copies)
    if not expect(result.returncode == 0, f"sign failed: {result.stderr.strip()}"):
        return
    expect(result.stdout.splitlines() == [f"{copy}.signed" for copy in copies], f"sign printed {result.stdout!r}")
    expect(result.stderr == "", f"sign said {result.stderr!r}")
    after = snapshot(inputs)
    expect({name: after[name] for name in before} == before, "sign changed its inputs")
    expect(sorted(after) == sorted(list(before) + [f"{copy.name}.signed" for copy in copies]),
           f"sign wrote {sorted(after)}")
    for copy in copies:
        signed = Path(f"{copy}.signed")
        check_verifies(signed, cert, [other / "db.crt", keys / "KEK.crt"])
        print(f"{signed.name}: {copy.stat().st_size} -> {signed.stat().st_size} bytes, "
              "sbverify accepts it with db.crt only")
    # Signing again replaces the signed copies.
    for copy in copies:
        Path(f"{copy}.signed").write_text("stale\n")
    result = run(sign, "--key", key, "--cert", cert, *copies)
    expect(result.returncode == 0 and all(run("sbverify", "--cert", cert, f"{copy}.signed").returncode == 0
                                          for copy in copies), "signing again did not replace the signed copies")


def check_build_signing(work, keys, other, image):
    """cmake/SignImage.cmake, the build's signing step: it signs when there is
    no copy it made, leaves its own copy alone, and signs again over a copy
    signed by another key or an image that changed."""
    step = SCRIPTS.parent / "cmake" / "SignImage.cmake"
    build = work / "build-signing"
    build.mkdir()
    target = build / image.name
    shutil.copyfile(image, target)
    signed = Path(f"{target}.signed")
    key, cert = keys / "db.key", keys / "db.crt"

    def sign_step(what):
        result = run("cmake", f"-DIMAGE={target}", f"-DKEY={key}", f"-DCERT={cert}", f"-DSIGN={SCRIPTS / 'sign.sh'}",
                     "-P", step)
        expect(result.returncode == 0, f"build signing, {what}: {result.stderr.strip()}")
        return signed.stat().st_ino if signed.exists() else None

    # sign.sh moves each signed copy into place, so a new copy is a new file.
    first = sign_step("no signed copy yet")
    check_verifies(signed, cert, [other / "db.crt"])
    expect(sign_step("its own copy") == first, "build signing signed its own copy again")
    run(SCRIPTS / "sign.sh", "--key", other / "db.key", "--cert", other / "db.crt", target)
    replaced = signed.stat().st_ino
    expect(sign_step("a copy signed by another key") != replaced, "build signing kept a copy signed by another key")
    check_verifies(signed, cert, [other / "db.crt"])
    signed.write_bytes(signed.read_bytes()[:-1])
    changed = signed.stat().st_ino
    expect(sign_step("a changed copy") != changed, "build signing kept a changed copy")
    data = bytearray(target.read_bytes())
    data[-1] ^= 1
    target.write_bytes(data)
    now = signed.stat().st_ino
    expect(sign_step("a changed image") != now, "build signing kept the copy of an earlier image")
    check_verifies(signed, cert, [other / "db.crt"])
    print("build signing: signs once, keeps its own copy, signs again over another key's copy, a changed copy "
          "and a changed image")


def main():
    work = Path(sys.argv[1]).resolve()
    images = [Path(image).resolve() for image in sys.argv[2:]]
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    made = check_make_keys(work)
    if made:
        check_sign(work, *made, images)
        check_build_signing(work, *made, images[0])
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        shutil.rmtree(work)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
