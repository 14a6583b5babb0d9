# HTTPS server for discovery tests: serves www/<Host>/<path>, answers a
# "<path>.redirect" file with a 302 to the URL it holds, and logs every
# request as "host path?query".
#   autoconfig_server.py WWW CERT KEY PORT LOG READY
import http.server, os, ssl, sys

www, cert, key, port, log, ready = sys.argv[1:7]

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        with open(log, "a") as f:
            f.write(host + " " + self.path + "\n")
        path = self.path.split("?", 1)[0]
        base = os.path.realpath(os.path.join(www, host))
        file = os.path.realpath(os.path.join(base, path.lstrip("/")))
        if not file.startswith(base + os.sep):
            self.send_error(404)
            return
        if os.path.isfile(file + ".redirect"):
            with open(file + ".redirect") as f:
                target = f.read().strip()
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not os.path.isfile(file):
            self.send_error(404)
            return
        with open(file, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
open(ready, "w").close()
server.serve_forever()
