#!/bin/bash
# Imports the sample settings into the prefix that WINEPREFIX names.
set -euo pipefail
wine_loader=$1
"$wine_loader" regedit /S "$(dirname "$0")/sample-settings.reg" >/dev/null 2>&1
