#!/usr/bin/env python3
"""The today-in-history server for the Today tab's tests.

Arguments: the access log (one request path a line, written before the answer) and the feed file.
GET /_mode/NAME switches how later requests are answered (not logged): "feed" (200 with the feed
file's bytes), "500" (an error page), "html" (200 with a page that is no JSON). Prints its port.
"""
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path, feed_path = sys.argv[1], sys.argv[2]
state = {"mode": "feed"}
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.startswith("/_mode/"):
            with lock:
                state["mode"] = self.path[len("/_mode/"):]
            self.send(200, b"ok", "text/plain")
            return
        with lock:
            mode = state["mode"]
            with open(log_path, "a") as log:
                log.write(self.path + "\n")
        if mode == "500":
            self.send(500, b"<html>server error</html>", "text/html")
        elif mode == "html":
            self.send(200, b"<html><body>not the feed</body></html>", "text/html")
        else:
            with open(feed_path, "rb") as feed:
                self.send(200, feed.read(), "application/json")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
