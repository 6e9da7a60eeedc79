#!/usr/bin/env bash
# The release that scripts/package.sh makes, checked the way a Debian machine and the updater see
# it: the package unpacked into a scratch root (files, desktop entry, icons, dependencies, lintian,
# the WM class of the installed program's window), the update archive with its signature and its
# feed reply, the sums; and the signing keys and versions the script refuses.
#   tests/package/package_test.sh <test build folder> <output folder>
# The package is the one make_test_package.sh makes (version 0.3.2, the test build's settings and
# key); the end-to-end update test installs it from the output folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: tests/package/package_test.sh <test build folder> <output folder>" >&2; exit 2; }
test_build=$(cd "$1" && pwd)
out=$2
version=0.3.2

settings=$("$root/tests/package/test_settings.sh" "$test_build")
key="$test_build/update-signing/test.key"
pub="$test_build/update-signing/test.pub"
export CORVEL_BUILD_DIR="$root/build-package-test" CORVEL_SETTINGS_FILE="$settings"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$3], got [$2]"; }

# ---------- what the script refuses: nothing is written
minisign -G -W -p "$scratch/other.pub" -s "$scratch/other.key" > /dev/null
refusals=(
  # name | signing key | version | error text
  "no signing key||$version|CORVEL_SIGNING_KEY"
  "a key the build does not trust|$scratch/other.key|$version|does not belong to the update public key"
  "a version that is not semantic|$key|0.3|not a semantic version"
)
for row in "${refusals[@]}"; do
  IFS='|' read -r name row_key row_version text <<< "$row"
  refused="$scratch/refused"
  status=0
  (cd "$root" && CORVEL_SIGNING_KEY="$row_key" CORVEL_VERSION="$row_version" \
    scripts/package.sh "$refused" > /dev/null 2> "$scratch/stderr") || status=$?
  [ "$status" -ne 0 ] || fail "$name: the script succeeded"
  grep -qF -- "$text" "$scratch/stderr" || fail "$name: no \"$text\" in: $(tail -n 3 "$scratch/stderr")"
  [ ! -e "$refused" ] || fail "$name: the output folder was written"
done

# ---------- the release
"$root/tests/package/make_test_package.sh" "$test_build" "$out"
arch=$(dpkg --print-architecture)
deb="corvel-agent-assistant_${version}_$arch.deb"
name="corvel-agent-$version-linux-$(uname -m)"
published=$(printf '%s\n' "$deb" "$name.tar.gz" "$name.tar.gz.minisig" "$name.json" | LC_ALL=C sort)
expect_eq "files written" "$(cd "$out" && ls -1 | LC_ALL=C sort)" "$(printf '%s\nSHA256SUMS' "$published" | LC_ALL=C sort)"
expect_eq "files summed" "$(awk '{print $2}' "$out/SHA256SUMS" | LC_ALL=C sort)" "$published"
(cd "$out" && sha256sum --quiet -c SHA256SUMS) || fail "the SHA-256 sums do not match"

# ---------- the Debian package
expect_eq "package name" "$(dpkg-deb -f "$out/$deb" Package)" corvel-agent-assistant
expect_eq "package version" "$(dpkg-deb -f "$out/$deb" Version)" "$version"
expect_eq "package architecture" "$(dpkg-deb -f "$out/$deb" Architecture)" "$arch"
depends=$(dpkg-deb -f "$out/$deb" Depends)
for library in libwebkit2gtk-4.1-0 libcurl4 libarchive13 libsodium23; do
  [[ ", $depends," =~ ,\ "$library"[\ ,] ]] || fail "Depends lacks $library: $depends"
done
lintian --fail-on error "$out/$deb" > "$scratch/lintian" 2>&1 || fail "lintian: $(grep '^E:' "$scratch/lintian")"
expect_eq "owners" "$(dpkg-deb -c "$out/$deb" | awk '{print $2}' | sort -u)" root/root

dpkg -x "$out/$deb" "$scratch/root"
installed=$(cd "$scratch/root" && find . -type f | LC_ALL=C sort)
expect_eq "installed files" "$installed" "./usr/bin/corvel-agent
./usr/share/applications/com.quorvane.app.desktop
./usr/share/doc/corvel-agent-assistant/changelog.gz
./usr/share/doc/corvel-agent-assistant/copyright
./usr/share/icons/hicolor/128x128/apps/com.quorvane.app.png
./usr/share/icons/hicolor/128x128@2/apps/com.quorvane.app.png
./usr/share/icons/hicolor/32x32/apps/com.quorvane.app.png"
program="$scratch/root/usr/bin/corvel-agent"
[ -x "$program" ] && [ "$(head -c 4 "$program" | od -An -c | tr -d ' ')" == '177ELF' ] ||
  fail "the program is not an executable ELF file"

# ---------- the desktop entry
entry="$scratch/root/usr/share/applications/com.quorvane.app.desktop"
validation=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate failed"
expect_eq "desktop-file-validate output" "$validation" ""
field() { sed -n "s/^$1=//p" "$entry"; }
for row in "Type|Application" "Name|CorvelAgent助手" "Comment|AI Agent 开发环境一键安装工具" \
  "Icon|com.quorvane.app" "Categories|Development;" "Terminal|false" \
  "StartupWMClass|com.quorvane.app"; do
  expect_eq "desktop entry ${row%%|*}" "$(field "${row%%|*}")" "${row#*|}"
done
exec_program=$(field Exec)
[ -x "$scratch/root/usr/bin/${exec_program%% *}" ] || fail "Exec names no installed program: $exec_program"

# ---------- the icons: one per size folder, named as the entry says, of the folder's pixel size
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
folders=""
for icon in "$scratch"/root/usr/share/icons/hicolor/*/apps/*; do
  folder=$(basename "$(dirname "$(dirname "$icon")")")
  folders+="$folder "
  expect_eq "icon name in $folder" "$(basename "$icon")" "$(field Icon).png"
  expect_eq "PNG signature in $folder" "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' ')" 89504e470d0a1a0a
  size=${folder%@*}
  scale=1
  [[ "$folder" != *@* ]] || scale=${folder#*@}
  expect_eq "pixels of the $folder icon" "$(png_size "$icon")" "$((${size%x*} * scale))x$((${size#*x} * scale))"
done
expect_eq "icon folders" "$folders" "128x128 128x128@2 32x32 "

# ---------- the window of the installed program carries the entry's WM class
window_class() {
  (
    # A display of its own; the program asks the test settings' feed, which the end-to-end
    # tests serve, so it runs under their lock.
    unset DISPLAY WAYLAND_DISPLAY
    # shellcheck source=../../scripts/xvfb.sh
    source "$root/scripts/xvfb.sh" > /dev/null
    if [ -n "${CORVEL_E2E_LOCK:-}" ]; then
      exec 9> "$CORVEL_E2E_LOCK"
      flock 9
    fi
    mkdir -p "$scratch/home/.config"
    HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" "$program" > "$scratch/app.log" 2>&1 &
    app=$!
    line=""
    for _ in $(seq 1 150); do
      line=$(xwininfo -root -tree 2> /dev/null | grep -F '"CorvelAgent助手 - Veyrholt出品": (' || true)
      [ -z "$line" ] || break
      sleep 0.2
    done
    if [ -z "$line" ]; then
      kill -0 "$app" 2> /dev/null && state="still running" || state="ended"
      echo "no window in 30 s on $DISPLAY; the program has $state; it printed:" >&2
      tail -n 20 "$scratch/app.log" >&2
    fi
    kill "$app" 2> /dev/null || true
    wait "$app" 2> /dev/null || true
    sed -n 's/.*": ("\([^"]*\)" "\([^"]*\)").*/\1 \2/p' <<< "$line"
  )
}
wm_class=$(field StartupWMClass)
expect_eq "WM class (instance and class) of the window" "$(window_class)" "$wm_class $wm_class"

# ---------- the update archive, its signature and the feed reply
expect_eq "archive entries" "$(tar -tvzf "$out/$name.tar.gz" | awk '{print $1, $NF}')" "-rwxr-xr-x corvel-agent"
tar -xzOf "$out/$name.tar.gz" corvel-agent | cmp -s - "$program" ||
  fail "the archive's program differs from the package's"
minisign -V -q -p "$pub" -m "$out/$name.tar.gz" -x "$out/$name.tar.gz.minisig" > /dev/null ||
  fail "the archive's signature does not verify with the test key"
feed_problems=$(node -e '
  const fs = require("fs");
  const [feedFile, sigFile, settingsFile, version, archive] = process.argv.slice(1);
  const feed = JSON.parse(fs.readFileSync(feedFile, "utf8"));
  const origin = JSON.parse(fs.readFileSync(settingsFile, "utf8")).updateOrigin;
  const entry = feed.platforms?.["linux-x86_64"] ?? {};
  const problems = [];
  if (feed.version !== version) problems.push(`version ${feed.version}`);
  if (Number.isNaN(Date.parse(feed.pub_date))) problems.push(`pub_date ${feed.pub_date}`);
  if (entry.url !== `${origin}/downloads/${archive}`) problems.push(`url ${entry.url}`);
  if (entry.signature !== fs.readFileSync(sigFile).toString("base64")) problems.push("signature");
  console.log(problems.join(", "));
' "$out/$name.json" "$out/$name.tar.gz.minisig" "$settings" "$version" "$name.tar.gz")
expect_eq "feed reply problems" "$feed_problems" ""

if [ "$failures" -ne 0 ]; then
  echo "package test: $failures failures" >&2
  exit 1
fi
echo "package test: passed ($out)"
