# Answers /redirect/<status> with that status and a Location of /echo, and /echo with what it
# received as JSON: the method, the body and the header fields. /bytes/<n> answers n bytes.
# Prints its port on the first line, then serves until killed.
import http.server, json, sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = self.path.split("/")
        if parts[1] == "redirect":
            self.send_response(int(parts[2]))
            self.send_header("Location", "/echo")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[1] == "bytes":
            payload = b"b" * int(parts[2])
        else:
            payload = json.dumps({"method": self.command, "body": body.decode("latin-1"),
                                  "headers": {name.lower(): value for name, value in self.headers.items()}}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
