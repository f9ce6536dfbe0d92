# A stand-in for the analytics collection server. Answers "/collect" and "/batch" by a script of
# behaviours, one per request ("200", "404", "500", "slow", "reset", "redirect"; "big", a 200 whose
# 1 MiB body is far beyond any real answer; "endless", a chunked 200 whose body never ends: it
# stalls, holding the connection, after 64 MiB; "held:NAME", a 200 sent in one write only once the
# file NAME.go exists beside the record file, or never within a minute); the last one repeats. Records every request,
# before answering, as one JSON line in the record file.
# Usage: collect_server.py PORT RECORD_FILE SCRIPT [CERT KEY]
import base64, http.server, json, os, socket, ssl, struct, sys, threading, time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http", "servers"))
from endless_body import send_endless_chunked  # noqa: E402

port = int(sys.argv[1])
record_path = sys.argv[2]
script = sys.argv[3].split(",")
lock = threading.Lock()
counter = [0]


def next_behaviour():
    with lock:
        index = counter[0]
        counter[0] += 1
    return script[min(index, len(script) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        if path == "/moved":
            self.send_response(302)
            self.send_header("Location", "/collect?" + query if query else "/collect")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        behaviour = next_behaviour()
        record = {
            "method": method,
            "path": path,
            "query": query,
            "encoding": self.headers.get("Content-Encoding") or "",
            "contentType": self.headers.get("Content-Type") or "",
            "userAgent": self.headers.get("User-Agent") or "",
            "contentLength": self.headers.get("Content-Length") or "",
            "body": base64.b64encode(body).decode(),
            "behaviour": behaviour,
        }
        with lock:
            with open(record_path, "a") as out:
                out.write(json.dumps(record) + "\n")
        if behaviour == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if behaviour.startswith("held:"):
            go = os.path.join(os.path.dirname(record_path), behaviour[len("held:"):] + ".go")
            deadline = time.monotonic() + 60
            while not os.path.exists(go):
                if time.monotonic() > deadline:
                    self.close_connection = True
                    return
                time.sleep(0.005)
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            return
        if behaviour == "big":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            try:
                self.wfile.write(b"x" * (1 << 20))
            except OSError:
                self.close_connection = True
            return
        if behaviour == "endless":
            send_endless_chunked(self)
            return
        if behaviour == "slow":
            time.sleep(30)
            behaviour = "200"
        self.send_response(int(behaviour))
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
if len(sys.argv) > 5:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
