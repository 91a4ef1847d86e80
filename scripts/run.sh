#!/usr/bin/env bash
# Installs what is missing, builds roduvera and starts it in the sandbox: private buses, mock
# laptop services, a fake sysfs tree, the helper activated from the installed tree, and the tray
# application on this desktop (or on Xvfb with a tray host when there is none).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" test
cmake --install "$top/build/test" >/dev/null
/usr/bin/python3 "$top/scripts/sandbox.py" start "$@"
cat <<TXT

Drive it with scripts/sandbox.py:
  lid close | lid open          power unplug | power plug     charge 15
  thermal 2                     display plug | display unplug
  click-tray                    screenshot /tmp/roduvera.png  status
  stop
TXT
