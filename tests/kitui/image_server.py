"""A picture server for the remote image view's tests.

    image_server.py PORT

/slow.png answers only once /fast.png has been answered (or after 20 s), so a load asked for first
finishes last. Pictures are 4 x 2 PNGs of one colour, made here with zlib; /huge.png (any query)
is a PNG of 6000 x 6000 pixels of one colour in about 100 KB. /stored.png is a 400 x 200 PNG stored
without compression (about 240 KB); /gzipped.png is the same coded with gzip (a few KB on the wire);
/shared.png is it answered half a second late, so loads asked for together overlap.
"""
import gzip
import http.server
import struct
import sys
import threading
import time
import zlib


def png(rgb, width=4, height=2, level=9):
    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)
    row = b'\x00' + bytes(rgb) * width
    packer = zlib.compressobj(level)
    idat = b''.join(packer.compress(row) for _ in range(height)) + packer.flush()
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', idat) + chunk(b'IEND', b''))


RED = png((255, 0, 0))
BLUE = png((0, 0, 255))
HUGE = png((0, 128, 0), 6000, 6000)
STORED = png((0, 0, 255), 400, 200, 0)
fast_served = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def answer(self, status, body, kind='image/png'):
        self.send_response(status)
        self.send_header('Content-Type', kind)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == '/slow.png':
            fast_served.wait(20)
            self.answer(200, RED)
        elif self.path == '/fast.png':
            self.answer(200, BLUE)
            self.wfile.flush()
            fast_served.set()
        elif self.path.split('?')[0] == '/huge.png':
            self.answer(200, HUGE)
        elif self.path == '/stored.png':
            self.answer(200, STORED)
        elif self.path == '/shared.png':
            time.sleep(0.5)
            self.answer(200, STORED)
        elif self.path == '/gzipped.png':
            body = gzip.compress(STORED)
            self.send_response(200)
            self.send_header('Content-Type', 'image/png')
            self.send_header('Content-Encoding', 'gzip')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == '/truncated.png':
            self.answer(200, BLUE[:len(BLUE) // 2])
        elif self.path == '/garbage.png':
            self.answer(200, b'\x89PNG\r\n\x1a\n' + b'\xff' * 64)
        else:
            self.answer(404, b'not here', 'text/plain')

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler)
server.daemon_threads = True
server.serve_forever()
