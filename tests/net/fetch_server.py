# Answers /redirect/<status> with that status and a Location of /echo, and /echo with what it
# received as JSON: the method, the body and the header fields. /bytes/<n> answers n bytes.
# /held/<name> (with a folder as the first argument) writes <name>.received there once the request
# is in, then answers "held <name>" (in one write) only when <name>.go appears (or never, within a minute).
# Prints its port on the first line, then serves until killed.
import http.server, json, os, sys, time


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
        if parts[1] == "held":
            folder = sys.argv[1]
            open(os.path.join(folder, parts[2] + ".received"), "w").close()
            deadline = time.monotonic() + 60
            while not os.path.exists(os.path.join(folder, parts[2] + ".go")):
                if time.monotonic() > deadline:
                    return
                time.sleep(0.005)
            # In one write, so that the client's socket holds the whole answer at once.
            payload = ("held " + parts[2]).encode()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(payload), payload))
            self.close_connection = True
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
