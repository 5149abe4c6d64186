#!/usr/bin/env python3
"""Serves the page's site on 127.0.0.1 and prints its address; Ctrl-C stops it.

Usage: python3 web/serve.py [--port N] [--site FOLDER]
The site is build/web/site, which web/build.sh builds; any static web server serves it as well,
at any path. The browser refuses the page's workers from a file:// address, hence a server.
Standard library only.
"""

import argparse
import functools
import http.server
import os
import signal
import sys

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SITE = os.path.join(CHECKOUT, "build", "web", "site")

# The types a browser insists on: JavaScript modules and workers are refused under any other,
# and WebAssembly compiles as it arrives only as application/wasm.
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".mjs": "text/javascript",
         ".css": "text/css", ".json": "application/json", ".wasm": "application/wasm", ".zip": "application/zip",
         ".py": "text/plain; charset=utf-8", ".svg": "image/svg+xml", ".md": "text/plain; charset=utf-8"}


class SiteHandler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map, **TYPES}

    def end_headers(self):
        # A rebuilt site is seen at once; nothing is kept from an earlier build.
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def log_message(self, format, *arguments):
        if self.server.quiet:
            return
        super().log_message(format, *arguments)


class SiteServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, folder, port=0, quiet=False):
        self.quiet = quiet
        super().__init__(("127.0.0.1", port), functools.partial(SiteHandler, directory=folder))

    @property
    def address(self):
        return f"http://127.0.0.1:{self.server_address[1]}/"


def main():
    parser = argparse.ArgumentParser(description="Serves the page's site on 127.0.0.1 and prints its address.")
    parser.add_argument("--port", type=int, default=8000, help="the port (default 8000; 0 takes any free one)")
    parser.add_argument("--site", default=SITE, help="the site's folder (default: build/web/site)")
    parser.add_argument("--quiet", action="store_true", help="do not log each request")
    arguments = parser.parse_args()
    if not os.path.isfile(os.path.join(arguments.site, "index.html")):
        print(f"serve.py: {arguments.site} holds no site: build it with web/build.sh", file=sys.stderr)
        return 1
    try:
        server = SiteServer(arguments.site, arguments.port, arguments.quiet)
    except OSError as error:
        print(f"serve.py: cannot listen on 127.0.0.1:{arguments.port}: {error.strerror or error}"
              " (give another with --port N, or 0 for any free one)", file=sys.stderr)
        return 1
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"Serving {arguments.site} at {server.address} (Ctrl-C stops it)", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
