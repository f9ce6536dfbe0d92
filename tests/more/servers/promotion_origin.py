"""The maker's servers as a proxy in front of them sees them: one HTTP server answering requests
for any host (the request line carries the whole URL).

    promotion_origin.py PORT FOLDER

FOLDER/log: every request, one line "METHOD URL", appended before it is answered.
FOLDER/testlist: the public test list, answered for ".../api/list/testlist" when it exists.
FOLDER/honored.json: the whole honored information, answered for ".../honored" when it exists;
otherwise FOLDER/banner.json is the honored information's "banner" list. Both are read at each
request. FOLDER/wtf.json: the follow-us list, answered for ".../wtf"; FOLDER/ads.json: the pages'
advertisements, answered for ".../app_ad"; each when it exists (read at each request). /pics/banner.png: a 600 x 130 picture (blue, an orange band); /pics/red.png, green.png,
blue.png: 300 x 80 pictures of one colour; /pics/huge*.png: 6000 x 6000 pixels of one colour in about
100 KB. Any other ".png": a 114 x 114 icon of the colour its name holds (red, green or blue; grey
otherwise). FOLDER/pics/NAME, when it exists, is answered for any ".../pics/NAME" as it is, with
status 200 (a test's own bodies: a picture at a cap, a captive portal's page); a NAME listed in
FOLDER/gone (one a line) is answered 404; a NAME listed in FOLDER/slow is
answered with its status line and headers at once, then its body one byte a second. ".../feedback": the feedback page, linking to ".../faq".
Anything else: 404.
"""
import http.server
import json
import os
import struct
import sys
import time
import zlib

PORT, FOLDER = int(sys.argv[1]), sys.argv[2]


COLOURS = {"red": b"\xd0\x30\x30", "green": b"\x30\xa0\x50", "blue": b"\x30\x60\xd0"}


def png(width, height, band=b"\xf0\x90\x20", ground=b"\x20\x60\xc0"):
    packer = zlib.compressobj(9)
    rows = b""
    for y in range(height):
        colour = band if height // 3 <= y < 2 * height // 3 else ground
        rows += packer.compress(b"\x00" + colour * width)
    rows += packer.flush()

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", rows) + chunk(b"IEND", b"")


PICTURE = png(600, 130)
huge = []
PLAIN = {name: png(300, 80, colour, colour)
         for name, colour in (("red", b"\xd0\x30\x30"), ("green", b"\x30\xb0\x50"), ("blue", b"\x30\x50\xd0"))}

FEEDBACK = """<html><head><title>Tell us</title></head><body>
<h1>Tell us what you think</h1><p>Write to us, or read the answers first.</p>
<p><a href="faq?from=feedback">Questions and answers</a></p></body></html>"""

FAQ = """<html><head><title>Answers</title></head><body>
<h1>Answers</h1><p>The timetable keeps every week of the term.</p></body></html>"""


def listed(name):
    try:
        with open(os.path.join(FOLDER, name)) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def trickle(self, path):
        # Read as it is sent: a body announced long costs the server nothing while it trickles.
        with open(path, "rb") as f:
            length = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", str(length))
            self.end_headers()
            self.wfile.flush()
            try:
                for _ in range(length):
                    self.wfile.write(f.read(1))
                    self.wfile.flush()
                    time.sleep(1)
            except OSError:
                # The device gave up on the picture.
                pass

    def do_GET(self):
        with open(os.path.join(FOLDER, "log"), "a") as log:
            log.write("GET %s\n" % self.path)
        path = self.path.split("?")[0]
        plain = os.path.splitext(os.path.basename(path))[0]
        if path.endswith("/honored"):
            whole = os.path.join(FOLDER, "honored.json")
            if os.path.exists(whole):
                with open(whole, "rb") as f:
                    self.answer(200, f.read(), "application/json")
                return
            with open(os.path.join(FOLDER, "banner.json")) as f:
                banner = json.load(f)
            self.answer(200, json.dumps({"banner": banner}).encode(), "application/json")
        elif path.endswith("/wtf") and os.path.exists(os.path.join(FOLDER, "wtf.json")):
            with open(os.path.join(FOLDER, "wtf.json"), "rb") as f:
                self.answer(200, f.read(), "application/json")
        elif path.endswith("/app_ad") and os.path.exists(os.path.join(FOLDER, "ads.json")):
            with open(os.path.join(FOLDER, "ads.json"), "rb") as f:
                self.answer(200, f.read(), "application/json")
        elif path.endswith("/api/list/testlist") and os.path.exists(os.path.join(FOLDER, "testlist")):
            with open(os.path.join(FOLDER, "testlist"), "rb") as f:
                self.answer(200, f.read(), "application/json")
        elif path.endswith("/feedback"):
            self.answer(200, FEEDBACK.encode(), "text/html; charset=utf-8")
        elif path.endswith("/faq"):
            self.answer(200, FAQ.encode(), "text/html; charset=utf-8")
        elif "/pics/" in path and os.path.basename(path) in listed("gone"):
            self.answer(404, b"not here", "text/plain")
        elif "/pics/" in path and os.path.basename(path) in listed("slow"):
            self.trickle(os.path.join(FOLDER, "pics", os.path.basename(path)))
        elif "/pics/" in path and os.path.isfile(os.path.join(FOLDER, "pics", os.path.basename(path))):
            with open(os.path.join(FOLDER, "pics", os.path.basename(path)), "rb") as f:
                body = f.read()
            self.answer(200, body, "image/png" if body.startswith(b"\x89PNG") else "text/html")
        elif "/pics/huge" in path and path.endswith(".png"):
            if not huge:
                huge.append(png(6000, 6000, b"\x30\xb0\x50", b"\x30\xb0\x50"))
            self.answer(200, huge[0], "image/png")
        elif path.endswith("/pics/banner.png"):
            self.answer(200, PICTURE, "image/png")
        elif "/pics/" in path and path.endswith(".png") and plain in PLAIN:
            self.answer(200, PLAIN[plain], "image/png")
        elif path.endswith(".png"):
            name = os.path.basename(path)
            colour = next((value for key, value in COLOURS.items() if key in name), b"\x90\x90\x90")
            self.answer(200, png(114, 114, colour, colour), "image/png")
        else:
            self.answer(404, b"not here", "text/plain")


# A device asks for a screen's pictures at once, as it would of a CDN: every connection is taken.
http.server.ThreadingHTTPServer.request_queue_size = 128
server = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.serve_forever()
