#!/usr/bin/env bash
# Builds the page's site into build/web/site: each model of web/models.json compiled with
# Emscripten, Pyodide from the npm registry at the version web/package.json pins, and the
# visualiser's package. As root it installs the Debian packages it needs; anyone else is shown the
# one command that installs them. Serve the site with web/serve.py, or copy the folder to any web
# space. Arguments go to web/build_site.py (--jobs N).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/dependencies.sh
require_packages cmake make python3 emscripten binaryen nodejs npm
require_writable_build_folder
exec python3 web/build_site.py "$@"
