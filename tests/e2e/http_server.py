#!/usr/bin/env python3
"""The test's web server: files from a folder, uploads answered with their
SHA-256, and a reply without length that ends by closing (HTTP/1.0 style).
Every request's peer address is appended to a log file, one per line as
"<peer-ip> <path>".

    http_server.py <address> <port> <folder> <peer-log>
"""
import hashlib
import http.server
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_peer(self):
        with open(PEER_LOG, "a") as f:
            f.write(f"{self.client_address[0]} {self.path}\n")

    def do_GET(self):
        self.log_peer()
        if self.path == "/close":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.end_headers()
            self.wfile.write(b"answered and closed\n")
            self.wfile.flush()
            return
        super().do_GET()

    def do_PUT(self):
        self.log_peer()
        remaining = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 65536))
            if not chunk:
                break
            digest.update(chunk)
            remaining -= len(chunk)
        body = (digest.hexdigest() + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    address, port, folder, PEER_LOG = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    class Server(http.server.ThreadingHTTPServer):
        request_queue_size = 512
        daemon_threads = True

    handler = lambda *a, **kw: Handler(*a, directory=folder, **kw)
    Server((address, port), handler).serve_forever()
