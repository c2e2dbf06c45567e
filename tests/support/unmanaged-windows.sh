#!/bin/bash
# Prefix set-up for window tests: with no window manager on the virtual
# display, Wine waits up to 2 s whenever a managed window is hidden, as each
# closing box is. Unmanaged windows close at once.
set -euo pipefail
wine_loader=$1
"$wine_loader" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
