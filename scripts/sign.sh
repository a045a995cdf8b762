#!/usr/bin/env bash
# Signs EFI applications for Secure Boot with sbsign: each IMAGE into
# IMAGE.signed beside it, the name distributions give signed EFI binaries.
# IMAGE itself is left as it is.
#
#   sign.sh --key KEY --cert CERT IMAGE...
#     --key KEY     the private key, PEM
#     --cert CERT   its X.509 certificate, PEM
#
# Everything is checked before anything is signed: the key and the
# certificate can be read and belong together, and each IMAGE is an EFI
# application (PE, subsystem 10) that carries no signature yet. Every signed
# image is checked with `sbverify --cert CERT` before it is put in place, and
# the path of each signed copy is printed. On any failure nothing is written
# and one line on stderr says why; an earlier IMAGE.signed stays as it was.
# Needs sbsigntool and openssl.
[ -n "${BASH_VERSION:-}" ] || exec bash "$0" "$@"
set -euo pipefail

source "$(dirname "$0")/common.sh"

key=
cert=
parse_options --key=key --cert=cert -- "$@"
set -- "${ARGUMENTS[@]}"
[ -n "$key" ] || fail "no --key given (usage: sign.sh --key KEY --cert CERT IMAGE...)"
[ -n "$cert" ] || fail "no --cert given (usage: sign.sh --key KEY --cert CERT IMAGE...)"
[ $# -ge 1 ] || fail "no IMAGE given (usage: sign.sh --key KEY --cert CERT IMAGE...)"
for tool in sbsign sbverify openssl od; do
  command -v "$tool" >/dev/null || fail "$tool is missing (packages sbsigntool, openssl)"
done

readable() { [ -f "$1" ] && [ -r "$1" ]; }
readable "$key" || fail "cannot read the key $key"
readable "$cert" || fail "cannot read the certificate $cert"
# sbsign reads the key without asking for a pass phrase; openssl is given an
# empty one so that it fails instead of asking.
if grep -q -e '^-----BEGIN ENCRYPTED PRIVATE KEY-----' -e '^Proc-Type: 4,ENCRYPTED' "$key"; then
  fail "$key is encrypted; sbsign needs an unencrypted PEM key (openssl pkey -in $key -out plain.key) or a key in a token through its --engine"
fi
key_public=$(openssl pkey -in "$key" -passin pass: -pubout 2>/dev/null) || fail "$key is not a PEM private key"
cert_public=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) || fail "$cert is not a PEM certificate"
[ "$key_public" = "$cert_public" ] || fail "the key $key does not belong to the certificate $cert"

# Refuses FILE unless it is a PE image of an EFI application without a
# certificate table.
check_image() {
  local file=$1 count table
  pe_image "$file"
  # The certificate table is data directory 4; its size is not 0 once the
  # image is signed.
  count=$(read_number "$file" $((PE_DIRECTORIES - 4)) 4)
  table=$(read_number "$file" $((PE_DIRECTORIES + 4 * 8 + 4)) 4)
  if [ "${count:-0}" -gt 4 ] && [ "${table:-0}" != 0 ]; then
    fail "$file is already signed (it has a certificate table)"
  fi
}
for image in "$@"; do check_image "$image"; done

# Each image is signed and verified into a temporary file beside its
# destination; all of them are moved into place only when all are good.
temps=()
trap 'rm -f "${temps[@]}"' EXIT
log=$(mktemp)
temps+=("$log")
for image in "$@"; do
  temp=$(mktemp "$image.signed.XXXXXX") || fail "cannot write beside $image"
  temps+=("$temp")
  sbsign --key "$key" --cert "$cert" --output "$temp" "$image" >"$log" 2>&1 ||
    fail "sbsign failed on $image: $(grep . "$log" | tail -n 1)"
  sbverify --cert "$cert" "$temp" >"$log" 2>&1 ||
    fail "sbverify refused the signed $image: $(grep . "$log" | tail -n 1)"
  chmod --reference="$image" "$temp"
done
index=1
for image in "$@"; do
  mv -f "${temps[$index]}" "$image.signed"
  echo "$image.signed"
  index=$((index + 1))
done
temps=("$log")
