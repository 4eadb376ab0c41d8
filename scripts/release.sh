#!/usr/bin/env bash
# Builds the release archive (the CPack .tar.gz of the per-user installation), signs it with the
# release key and writes the manifest latest.json next to it. Upload both to the release host:
# the manifest at the build's QM_UPDATE_URL, the archive at --base-url.
#
#   scripts/release.sh --key <minisign secret key> --base-url https://releases.quillmarsh.com \
#                      [--version 0.9.1] [--notes "..."] [--build-dir build-release] [--out dist]
#
# The secret key never enters the repository; its public half is the build's QM_UPDATE_PUBKEY.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

key="" base_url="" version="" notes="" build="$here/build-release" out="$here/dist"
while (($#)); do
  case "$1" in
    --key) key=$2; shift 2 ;;
    --base-url) base_url=${2%/}; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --notes) notes=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "release: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$key" ] && [ -f "$key" ] || { echo "release: --key <minisign secret key file> is required" >&2; exit 2; }
[ -n "$base_url" ] || { echo "release: --base-url is required" >&2; exit 2; }

bash "$here/scripts/prebuild.sh"
config=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_WERROR=ON -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=OFF)
[ -n "$version" ] && config+=("-DQM_APP_VERSION=$version")
cmake -S "$here" -B "$build" "${config[@]}" >/dev/null
# The archive carries the agent and the crash reporter it starts from beside itself.
cmake --build "$build" --target quillmarsh-agent quillmarsh-crash-reporter
version=$(sed -n 's/^QM_APP_VERSION:STRING=//p' "$build/CMakeCache.txt")

mkdir -p "$out"
(cd "$build" && cpack -G TGZ -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
case "$(uname -m)" in
  x86_64) arch=x86_64 ;;
  aarch64 | arm64) arch=aarch64 ;;
  *) arch=$(uname -m) ;;
esac
archive="quillmarsh-agent-$version-linux-$arch.tar.gz"
[ -f "$out/$archive" ] || { echo "release: cpack did not write $archive" >&2; exit 1; }

minisign -S -s "$key" -m "$out/$archive" -x "$out/$archive.minisig" \
  -t "quillmarsh-agent $version linux-$arch" </dev/null >/dev/null

json_string() {
  local s=$1
  s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//$'\n'/\\n}; s=${s//$'\r'/\\r}; s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}
{
  printf '{\n  "version": %s,\n' "$(json_string "$version")"
  printf '  "notes": %s,\n' "$(json_string "$notes")"
  printf '  "pub_date": "%s",\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  printf '  "platforms": {\n    "linux-%s": {\n' "$arch"
  printf '      "url": %s,\n' "$(json_string "$base_url/$archive")"
  printf '      "signature": "%s"\n' "$(base64 -w0 "$out/$archive.minisig")"
  printf '    }\n  }\n}\n'
} >"$out/latest.json"
echo "release: $out/$archive, $out/latest.json"
