"""A picture server that takes its time, for waiting on the network, and the device's proxy.

    slow_picture.py PORT SECONDS LOG

Every GET of a ".png" address is logged to LOG ("GET PATH" a line) and answered after SECONDS with
a 480 x 90 PNG of one green (0x20, 0xc0, 0x60). As the device's proxy it is asked for every address
the application loads: anything else (the maker's feeds) is answered at once with a 404.
"""
import http.server
import struct
import sys
import time
import urllib.parse
import zlib

PORT, SECONDS, LOG = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]


def png(width, height, colour):
    rows = (b"\x00" + colour * width) * height

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


PICTURE = png(480, 90, b"\x20\xc0\x60")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, kind, body):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        # A proxy is asked for the whole address, a server for its path.
        path = urllib.parse.urlsplit(self.path).path
        if not path.endswith(".png"):
            self.answer(404, "text/plain", b"not found\n")
            return
        with open(LOG, "a") as log:
            log.write("GET %s\n" % path)
        time.sleep(SECONDS)
        self.answer(200, "image/png", PICTURE)


server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.serve_forever()
