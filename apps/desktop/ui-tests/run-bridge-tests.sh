#!/usr/bin/env bash
# Runs the browser tests of the bridge build; installs the pinned test packages when missing.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund >/dev/null
fi
exec node --test bridge.test.js
