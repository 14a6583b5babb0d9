#!/usr/bin/env python3
"""A stand-in sealing service on 127.0.0.1 for tests. It prints its port
on the first line, then one JSON line per request it received (path and
form). How it answers depends on the address field:
  fail500@...  -> HTTP 500
  nonjson@...  -> 200 with a plain text page
  trick@...    -> 200 with JSON whose ok is false but whose text holds "ok":true
  anything else -> 200 {"ok": true}
It ends when its standard input closes."""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = dict(urllib.parse.parse_qsl(self.rfile.read(length).decode(), keep_blank_values=True))
        print(json.dumps({"path": self.path, "form": form, "agent": self.headers.get("User-Agent", "")}), flush=True)
        address = form.get("address", "")
        if address.startswith("fail500@"):
            self.answer(500, "text/plain", b"server trouble")
        elif address.startswith("nonjson@"):
            self.answer(200, "text/html", b"<html><body>registered, probably</body></html>")
        elif address.startswith("trick@"):
            self.answer(200, "application/json", json.dumps({"ok": False, "echo": '"ok":true'}).encode())
        else:
            self.answer(200, "application/json", b'{"ok": true}')

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
