#!/usr/bin/env bash
# The test build's settings: the test settings with the public key of an update-signing key pair
# that belongs to this build folder, so the tests can sign updates the test build trusts.
# Generates the pair (minisign, without a password) the first time and prints the settings path.
#   tests/package/test_settings.sh <build folder>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: tests/package/test_settings.sh <build folder>" >&2; exit 1; }
keys="$1/update-signing"
mkdir -p "$keys"
if [ ! -f "$keys/test.key" ] || [ ! -f "$keys/test.pub" ]; then
  rm -f "$keys/test.key" "$keys/test.pub"
  minisign -G -W -p "$keys/test.pub" -s "$keys/test.key" > /dev/null
fi
settings="$1/settings.json"
# Rewritten only when it changes, so an unchanged key rebuilds nothing.
node -e '
  const fs = require("fs");
  const [from, pub, to] = process.argv.slice(1);
  const settings = JSON.parse(fs.readFileSync(from, "utf8"));
  settings.updatePubkey = fs.readFileSync(pub).toString("base64");
  const text = JSON.stringify(settings, null, 2) + "\n";
  if (!fs.existsSync(to) || fs.readFileSync(to, "utf8") !== text) fs.writeFileSync(to, text);
' "$root/config/settings.test.json" "$keys/test.pub" "$settings"
echo "$(cd "$1" && pwd)/settings.json"
