# A stand-in for the tag manager's container server and for the servers pixel hits go to.
# Usage: tm_server.py PORT DIR (port 0: a free one); the first line printed is the port.
# Each request reads the script DIR/script.json, a map from path prefix to a list of answers,
# and takes the next answer of the longest prefix that matches (the last one repeats).
# Answers: "200:HEX" (status 200 with those bytes), "204", "404", "500", any other number,
# "slow" (no answer for 30 s), "garbage" (200 with bytes that are no message), "truncated:HEX"
# (200 that announces the whole body, sends half and closes), "huge" (200 with a 20 MB body),
# "endless" (a chunked 200 whose body never ends: it stalls, holding the connection, after 64 MB),
# "redirect:PATH" (302 to PATH, with a body), "held:NAME" (a 204, sent in one write only once the
# file DIR/NAME.go exists, or never within a minute). Every request is recorded, before it is
# answered, as one JSON line in DIR/requests.jsonl.
import http.server
import json
import os
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http", "servers"))
from endless_body import send_endless_chunked  # noqa: E402

port = int(sys.argv[1])
folder = sys.argv[2]
lock = threading.Lock()
taken = {}


def next_answer(path):
    with lock:
        try:
            with open(os.path.join(folder, "script.json")) as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = {}
        best = None
        for prefix in script:
            if path.startswith(prefix) and (best is None or len(prefix) > len(best)):
                best = prefix
        if best is None:
            return "404"
        answers = script[best]
        key = (best, json.dumps(answers))
        index = taken.get(key, 0)
        taken[key] = index + 1
        return answers[min(index, len(answers) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        answer = next_answer(self.path)
        record = {
            "path": self.path,
            "userAgent": self.headers.get("User-Agent") or "",
            "cacheControl": self.headers.get("Cache-Control") or "",
            "answer": answer.split(":")[0],
        }
        with lock:
            with open(os.path.join(folder, "requests.jsonl"), "a") as out:
                out.write(json.dumps(record) + "\n")
        kind, _, rest = answer.partition(":")
        if kind == "slow":
            time.sleep(30)
            self.close_connection = True
            return
        if kind == "held":
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(folder, rest + ".go")):
                if time.monotonic() > deadline:
                    self.close_connection = True
                    return
                time.sleep(0.005)
            self.wfile.write(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")
            return
        if kind == "garbage":
            self.send_body(200, b"\xff\xfe this is not a container \x00\x01\x02")
        elif kind == "truncated":
            body = bytes.fromhex(rest)
            self.send_body(200, body[: len(body) // 2], length=len(body))
            self.close_connection = True
        elif kind == "huge":
            self.send_body(200, b"\x0a" * (20 << 20))
        elif kind == "endless":
            send_endless_chunked(self, b"\x0a")
        elif kind == "redirect":
            self.send_response(302)
            self.send_header("Location", rest)
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"moved")
        elif kind == "200" and rest:
            self.send_body(200, bytes.fromhex(rest))
        else:
            self.send_body(int(kind), b"")


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
