#!/usr/bin/env python3
"""The maker's servers misbehaving, for the kit's network tests.

Serves files of the document root (first argument) while its mode is "good"; GET /_mode/NAME
switches the mode for every later request, GET /_count answers how many other requests came.
Modes: good, 404 and 502 (error pages with bodies), html (a 200 page of the wrong content type),
empty (200 without a body), slow502 (a 502 after a second), truncated (a body shorter than announced, then the connection ends),
slow (waits five seconds before answering), stall (a minute), object and emptylist (JSON of
the wrong kind or without elements), chunked (the file without a Content-Length), endless (a JSON
list that never ends, delimited by the connection's close), endlesschunked (the same in chunks),
huge (a Content-Length of 10 GB, then the endless list), trickle (the file, one byte for each
GET /_trickle, which answers "1" once that byte was written, or "0" when no answer is trickling:
the test sets the pace, not the clock), gzipbomb, deflatebomb and gzipbombchunked (16 MiB of a JSON list
in a few dozen KiB: gzip or deflate content coding, or gzip transfer coding in chunks).
A request in absolute form (as a client sends it to a proxy) is answered the same way and noted:
GET /_proxied answers the URLs so asked, one a line; GET /_trickled how many bytes were trickled.
A POST is answered as a GET of its path.
In every mode: GET /_slowpac answers, after four seconds, a proxy auto-configuration script that
sends every load through this server as its proxy; GET /_redirect?to=URL answers 302 to URL.
"""
import gzip
import os
import select
import socket
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root = sys.argv[1]
# "trickling" counts the trickled answers under way; "released" the bytes they may have written.
state = {"mode": "good", "count": 0, "proxied": [], "trickled": 0, "released": 0, "trickling": 0}
ENDLESS_PIECE = b'{"title": "again and again", "content": "2026-12-19 09:00"}, ' * 1024
BOMB_JSON = b"[" + ENDLESS_PIECE * (16 * 1024 * 1024 // len(ENDLESS_PIECE)) + b"{}]"
BOMB_GZIP = gzip.compress(BOMB_JSON, 9, mtime=0)
BOMB_DEFLATE = zlib.compress(BOMB_JSON, 9)
lock = threading.Lock()
# Signalled whenever a trickled byte is released or written, or a trickled answer ends.
paced = threading.Condition(lock)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, content_type="application/json", length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def peer_closed(self):
        readable, _, _ = select.select([self.connection], [], [], 0)
        if not readable:
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    # Writes the body a byte for each release; a client that went away ends the answer instead of
    # taking a byte meant for the next one.
    def trickle(self, body):
        for byte in body:
            with paced:
                while state["trickled"] >= state["released"]:
                    paced.wait(0.1)
                    if self.peer_closed():
                        return
                if self.peer_closed():
                    return
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                state["trickled"] += 1
                paced.notify_all()

    def endless(self, chunked):
        try:
            opening = b"[" + ENDLESS_PIECE
            self.wfile.write(b"%x\r\n%s\r\n" % (len(opening), opening) if chunked else opening)
            while True:
                if chunked:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(ENDLESS_PIECE), ENDLESS_PIECE))
                else:
                    self.wfile.write(ENDLESS_PIECE)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def do_GET(self):
        target = self.path
        if target.startswith("http://"):
            with lock:
                state["proxied"].append(target)
            target = "/" + target[len("http://"):].split("/", 1)[1]
        path = target.split("?", 1)[0]
        if path.startswith("/_mode/"):
            with lock:
                state["mode"] = path[len("/_mode/"):]
            return self.send(200, b"ok", "text/plain")
        if path == "/_proxied":
            with lock:
                proxied = "".join(url + "\n" for url in state["proxied"])
            return self.send(200, proxied.encode(), "text/plain")
        if path == "/_trickle":
            # Releases one byte to the trickling answer and waits (bounded) until it was written.
            with paced:
                before = state["trickled"]
                if state["trickling"]:
                    state["released"] += 1
                    paced.notify_all()
                    paced.wait_for(lambda: state["trickled"] > before or not state["trickling"], 10)
                written = state["trickled"] > before
            return self.send(200, b"1" if written else b"0", "text/plain")
        if path == "/_trickled":
            with lock:
                trickled = state["trickled"]
            return self.send(200, str(trickled).encode(), "text/plain")
        if path == "/_slowpac":
            time.sleep(4)
            port = self.server.server_address[1]
            script = 'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%d; DIRECT"; }' % port
            return self.send(200, script.encode(), "application/x-ns-proxy-autoconfig")
        if path == "/_redirect":
            self.send_response(302)
            self.send_header("Location", target.split("?to=", 1)[1])
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if path == "/_count":
            with lock:
                count = state["count"]
            return self.send(200, str(count).encode(), "text/plain")
        with lock:
            state["count"] += 1
            mode = state["mode"]
            # Counted with the request, so that a release that follows the count finds the answer.
            if mode == "trickle":
                state["trickling"] += 1
        try:
            self.answer(mode, path)
        finally:
            if mode == "trickle":
                with paced:
                    # Releases this answer did not use are not left for the next one.
                    state["trickling"] -= 1
                    state["released"] = state["trickled"]
                    paced.notify_all()

    def answer(self, mode, path):
        if mode == "404":
            return self.send(404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html")
        if mode == "slow502":
            time.sleep(1)
        if mode in ("502", "slow502"):
            return self.send(502, b"<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html")
        if mode == "html":
            return self.send(200, b"<html><body>Captive portal: please sign in</body></html>", "text/html")
        if mode == "object":
            return self.send(200, b'{"not": "a list"}')
        if mode == "emptylist":
            return self.send(200, b"[]")
        if mode == "empty":
            return self.send(200, b"")
        if mode in ("endless", "endlesschunked", "huge"):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if mode == "endlesschunked":
                self.send_header("Transfer-Encoding", "chunked")
            elif mode == "huge":
                self.send_header("Content-Length", str(10 << 30))
            self.send_header("Connection", "close")
            self.end_headers()
            return self.endless(mode == "endlesschunked")
        if mode in ("gzipbomb", "deflatebomb", "gzipbombchunked"):
            # 16 MiB of a JSON list that goes on and on, a few dozen KiB on the wire: gzip or deflate
            # as the content coding, or gzip as the transfer coding in chunks.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if mode == "gzipbombchunked":
                self.send_header("Transfer-Encoding", "gzip, chunked")
                body = BOMB_GZIP
            else:
                self.send_header("Content-Encoding", "gzip" if mode == "gzipbomb" else "deflate")
                body = BOMB_GZIP if mode == "gzipbomb" else BOMB_DEFLATE
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                if mode == "gzipbombchunked":
                    for start in range(0, len(body), 4096):
                        piece = body[start:start + 4096]
                        self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.wfile.write(body)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            return
        if mode == "slow":
            time.sleep(5)
        if mode == "stall":
            time.sleep(60)
        file = os.path.normpath(os.path.join(root, path.lstrip("/")))
        if os.path.isdir(file):
            file = os.path.join(file, "index.json")
        if not file.startswith(root) or not os.path.isfile(file):
            return self.send(404, b"<html>missing</html>", "text/html")
        with open(file, "rb") as source:
            body = source.read()
        if mode == "truncated":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "trickle":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.trickle(body)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            return
        if mode == "chunked":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            for start in range(0, len(body), 64):
                piece = body[start:start + 64]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        self.send(200, body)

    # A form POST (the device report) is read whole first.
    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.do_GET()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
