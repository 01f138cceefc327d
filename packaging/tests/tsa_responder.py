#!/usr/bin/env python3
"""A throwaway RFC 3161 timestamp server for the signing tests: on
127.0.0.1 only, at a port the system picks, written to PORT_FILE once it
listens. Each POST body is a timestamp query; `openssl ts -reply` with
CONFIG answers it.
    tsa_responder.py CONFIG PORT_FILE"""
import http.server
import os
import subprocess
import sys
import tempfile

config, port_file = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "query.tsq"), "wb") as f:
                f.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", config, "-queryfile", f.name,
                 "-out", os.path.join(work, "reply.tsr")],
                stdout=subprocess.DEVNULL, stderr=sys.stderr, timeout=30)
            if done.returncode != 0:
                self.send_error(500, "openssl ts -reply failed")
                return
            with open(os.path.join(work, "reply.tsr"), "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".part", port_file)
server.serve_forever()
