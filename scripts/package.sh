#!/usr/bin/env bash
# Builds the release and writes into the output folder what a release publishes:
#   <package>_<version>_<arch>.deb               the Debian package
#   corvel-agent-<version>-linux-<cpu>.tar.gz     the update archive (the one program entry)
#   corvel-agent-<version>-linux-<cpu>.tar.gz.minisig   its minisign signature
#   corvel-agent-<version>-linux-<cpu>.json       the update feed's reply for this version
#   SHA256SUMS                                    the SHA-256 sums of the four files
#
# Usage: scripts/package.sh <output folder>
#   CORVEL_SIGNING_KEY    a minisign secret key without a password (required); it must belong to
#                         the update public key of the settings (updatePubkey)
#   CORVEL_VERSION        the version to build (default: the project's version)
#   CORVEL_SETTINGS_FILE  the build-time settings (default: config/settings.json)
#   CORVEL_BUILD_DIR      the build folder (default: build-release)
set -euo pipefail
umask 022

die() {
  echo "package: $*" >&2
  exit 1
}

[ $# -eq 1 ] || die "usage: scripts/package.sh <output folder>"
root=$(cd "$(dirname "$0")/.." && pwd)
key=${CORVEL_SIGNING_KEY:-}
[ -n "$key" ] || die "CORVEL_SIGNING_KEY must name a minisign secret key without a password"
[ -f "$key" ] && [ -r "$key" ] || die "cannot read the signing key $key"
settings=${CORVEL_SETTINGS_FILE:-$root/config/settings.json}
build=${CORVEL_BUILD_DIR:-$root/build-release}
for tool in cmake ninja npm dpkg-deb dpkg-shlibdeps dpkg-gencontrol lintian minisign; do
  command -v "$tool" > /dev/null || die "$tool is missing (scripts/setup.sh installs it)"
done

# Without CORVEL_VERSION the build folder forgets a version given before and takes the project's.
version_arg=(-UCORVEL_VERSION)
[ -z "${CORVEL_VERSION:-}" ] || version_arg=(-DCORVEL_VERSION="$CORVEL_VERSION")
cmake "${version_arg[@]}" -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCORVEL_TESTS=OFF -DCORVEL_SANITIZE=OFF -DCORVEL_AUTOMATION=OFF -DCORVEL_BUILD_FRONTEND=ON \
  -DCORVEL_SETTINGS_FILE="$settings" > /dev/null || die "the build could not be configured"
# shellcheck source=/dev/null
source "$build/release.env"
version=$CORVEL_RELEASE_VERSION
package=$CORVEL_RELEASE_PACKAGE

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A release signed with a key the programs do not trust installs nowhere: test the key first.
sign() { minisign -S -s "$key" -m "$1" -x "$2" < /dev/null > /dev/null; }
verify() { minisign -V -q -p "$work/update.pub" -m "$1" -x "$2" > /dev/null; }
printf '%s' "$CORVEL_RELEASE_PUBKEY" | base64 -d > "$work/update.pub"
printf 'signing key test\n' > "$work/probe"
sign "$work/probe" "$work/probe.minisig" ||
  die "cannot sign with $key (a minisign secret key without a password is needed)"
verify "$work/probe" "$work/probe.minisig" ||
  die "the signing key $key does not belong to the update public key in $settings"

cmake --build "$build" > "$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  die "the build failed"
}

# The installed tree, in the place dpkg-shlibdeps expects a package's files.
src="$work/src"
stage="$src/debian/$package"
DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip > /dev/null
program="$stage/usr/bin/corvel-agent"
[ -x "$program" ] || die "the installation holds no program"

# Debian versions sort "~" before the release, as semantic versions sort a pre-release.
debian_version=${version/-/\~}
arch=$(dpkg --print-architecture)
cp "$build/debian/control" "$src/debian/control"
maintainer=$(sed -n 's/^Maintainer: //p' "$src/debian/control")
cat > "$src/debian/changelog" << EOF
$package ($debian_version) unstable; urgency=medium

  * Release $version.

 -- $maintainer  $(date -R)
EOF
doc="$stage/usr/share/doc/$package"
install -d "$doc"
install -m 0644 "$root/packaging/debian/copyright" "$doc/copyright"
gzip -9n < "$src/debian/changelog" > "$doc/changelog.gz"
install -d "$stage/DEBIAN"
(
  cd "$src"
  dpkg-shlibdeps -Tdebian/substvars "debian/$package/usr/bin/corvel-agent"
  dpkg-gencontrol -p"$package" -v"$debian_version" -P"debian/$package" -Tdebian/substvars
) || die "the package's control file could not be made"
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"

out="$work/out"
mkdir "$out"
deb="${package}_${debian_version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/$deb" > /dev/null
lintian --fail-on error "$out/$deb" >&2 || die "lintian found errors in $deb"

# The update archive: the program as the one entry "corvel-agent", which the updater installs.
platform="linux-$(uname -m)"
name="corvel-agent-$version-$platform"
mkdir "$work/archive"
cp "$program" "$work/archive/corvel-agent"
tar -C "$work/archive" --owner=0 --group=0 --numeric-owner --mode=0755 -cf - corvel-agent |
  gzip -9n > "$out/$name.tar.gz"
sign "$out/$name.tar.gz" "$out/$name.tar.gz.minisig" || die "cannot sign the update archive"
verify "$out/$name.tar.gz" "$out/$name.tar.gz.minisig" || die "the update signature does not verify"

# The feed's reply to a program older than this version.
cat > "$out/$name.json" << EOF
{
  "version": "$version",
  "pub_date": "$(date -u +%Y-%m-%dT%H:%M:%SZ)",
  "platforms": {
    "$platform": {
      "signature": "$(base64 -w0 < "$out/$name.tar.gz.minisig")",
      "url": "$CORVEL_RELEASE_UPDATE_ORIGIN/downloads/$name.tar.gz"
    }
  }
}
EOF

(cd "$out" && sha256sum -- "$deb" "$name.tar.gz" "$name.tar.gz.minisig" "$name.json" > SHA256SUMS)
mkdir -p "$1"
mv -f "$out"/* "$1"/
echo "package: $version written to $1:"
(cd "$1" && sed 's/^/  /' SHA256SUMS)
