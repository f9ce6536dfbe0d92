"""Web pages, two of them endless, for the in-app browser; also the device's proxy.

    endless_page.py PORT LOG

/start.html and /plain.html are small pages with links to every page. /endless.html never ends and
comes as fast as the reader takes it; /trickle.html never ends either and comes a byte at a time,
slowly. Neither announces a length. When the reader lets an endless page go, "SENT PATH BYTES" is
appended to LOG. Any other address (the maker's feeds) is answered at once with a 404.
"""
import http.server
import sys
import time
import urllib.parse

PORT, LOG = int(sys.argv[1]), sys.argv[2]

LINKS = b"".join(
    b'<p><a href="/%s.html">%s</a></p>' % (name.lower().encode(), name.encode())
    for name in ("Endless", "Trickle", "Plain", "Start")
)
PAGES = {
    "/start.html": b"<html><head><title>Start page</title></head><body><p>Welcome</p>" + LINKS + b"</body></html>",
    "/plain.html": b"<html><head><title>Plain page</title></head><body><p>Plain text</p>" + LINKS + b"</body></html>",
}
PIECE = b"<p>" + b"more " * 13106 + b"</p>\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()

    def endless(self, path, piece, pause):
        self.head(200)
        sent = 0
        try:
            self.wfile.write(b"<html><head><title>Endless</title></head><body>")
            while True:
                self.wfile.write(piece)
                self.wfile.flush()
                sent += len(piece)
                if pause:
                    time.sleep(pause)
        except OSError:
            pass
        with open(LOG, "a") as log:
            log.write("SENT %s %d\n" % (path, sent))

    def do_GET(self):
        # A proxy is asked for the whole address, a server for its path.
        path = urllib.parse.urlsplit(self.path).path
        if path in PAGES:
            self.head(200, len(PAGES[path]))
            self.wfile.write(PAGES[path])
        elif path == "/endless.html":
            self.endless(path, PIECE, 0)
        elif path == "/trickle.html":
            self.endless(path, b"m", 0.25)
        else:
            body = b"not found\n"
            self.head(404, len(body))
            self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


Server(("127.0.0.1", PORT), Handler).serve_forever()
