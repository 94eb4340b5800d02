#!/usr/bin/python3
"""A stand-in incident API for the benchmarks, on 127.0.0.1: accepts every PUT,
reads the body in fixed pieces without keeping it, optionally waits before
answering, and prints one line per request:

    sink: PUT <path> <body bytes> <sha256 of the file part or of the body> <seconds>

where seconds is the time the body took to arrive (from the request's
headers to its last byte), and one line as each request's headers arrive:

    sink: START <path> <body bytes>

For a multipart form the digest covers the file part's bytes only, so it can
be compared with sha256sum of the file that was sent.

    sink.py <port> <seconds to live> [answer delay in ms] [read rate in KiB/s] [certificate key]

With a read rate the body is taken no faster than that, like an API behind a
weak uplink. With a PEM certificate chain and its key it serves HTTPS. With
SINK_REFUSE set in the environment, a request whose path contains it is
refused for good (400) once its body has arrived.
"""
import hashlib
import http.server
import os
import ssl
import sys
import threading
import time

PIECE = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    delay = 0.0
    rate = 0  # bytes/s; 0: as fast as they come

    def read(self, n, began, taken):
        """Up to n body bytes, no sooner than the read rate allows."""
        if not self.rate:
            return self.rfile.read(n)
        due = began + taken / self.rate
        if due > time.monotonic():
            time.sleep(due - time.monotonic())
        return self.rfile.read(min(n, max(1, self.rate // 8)))

    def do_PUT(self):
        began = time.monotonic()
        length = int(self.headers.get("Content-Length", "0"))
        sys.stdout.write("sink: START %s %d\n" % (self.path, length))
        sys.stdout.flush()
        ctype = self.headers.get("Content-Type", "")
        digest = hashlib.sha256()
        left = length
        if ctype.startswith("multipart/form-data; boundary="):
            boundary = ctype.split("=", 1)[1].encode()
            tail = len(b"\r\n--" + boundary + b"--\r\n")
            head = b""
            # The file part starts after the second part's header block.
            while head.count(b"\r\n\r\n") < 2 and left > 0:
                chunk = self.read(min(4096, left), began, length - left)
                left -= len(chunk)
                head += chunk
            first = head.find(b"\r\n\r\n")
            start = head.find(b"\r\n\r\n", first + 4) + 4
            body_end = length - tail  # offset where the file's bytes end
            data = head[start:body_end]
            digest.update(data)
            taken = len(head)
            while left > 0:
                chunk = self.read(min(PIECE, left), began, length - left)
                if not chunk:
                    break
                left -= len(chunk)
                end = min(len(chunk), body_end - taken)
                if end > 0:
                    digest.update(chunk[:end])
                taken += len(chunk)
        else:
            while left > 0:
                chunk = self.read(min(PIECE, left), began, length - left)
                if not chunk:
                    break
                left -= len(chunk)
                digest.update(chunk)
        took = time.monotonic() - began
        if self.delay:
            time.sleep(self.delay)
        refuse = os.environ.get("SINK_REFUSE")
        self.send_response(400 if refuse and refuse in self.path else 201)
        self.send_header("Content-Length", "0")
        self.end_headers()
        sys.stdout.write("sink: PUT %s %d %s %.3f\n" % (self.path, length, digest.hexdigest(), took))
        sys.stdout.flush()

    def log_message(self, *args):
        pass


def main():
    port, lifetime = int(sys.argv[1]), int(sys.argv[2])
    Handler.delay = (int(sys.argv[3]) if len(sys.argv) > 3 else 0) / 1000.0
    Handler.rate = (int(sys.argv[4]) if len(sys.argv) > 4 else 0) * 1024
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 6:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[5], sys.argv[6])
        server.socket = tls.wrap_socket(server.socket, server_side=True)
    threading.Timer(lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
