# A server of HTTP Digest authentication that computes the answer it expects with hashlib, for the
# algorithms a client may be offered. Prints its port on the first line, then serves until killed.
# Arguments: user, password, then the challenges it sends, one argument each, in order: the
# algorithm name as the challenge writes it ("SHA-256", "SHA-256-sess", "MD5", ...).
# A request whose Authorization answers one of them gets 200 and "hello <user> with <algorithm>";
# any other gets 401 with every challenge.
import hashlib, http.server, re, secrets, sys

USER, PASSWORD, ALGORITHMS = sys.argv[1], sys.argv[2], sys.argv[3:]
REALM = "digest sha realm"
nonces = set()

HASHES = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256}

def h(algorithm, text):
    name = algorithm[:-5] if algorithm.upper().endswith("-SESS") else algorithm
    return HASHES[name.upper()](text.encode()).hexdigest()

def parameters(field):
    return {m.group(1).lower(): m.group(2) if m.group(2) is not None else m.group(3)
            for m in re.finditer(r'(\w+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]+))', field)}

def expected(p, method):
    algorithm = p.get("algorithm", "MD5")
    ha1 = h(algorithm, "%s:%s:%s" % (USER, REALM, PASSWORD))
    if algorithm.upper().endswith("-SESS"):
        ha1 = h(algorithm, "%s:%s:%s" % (ha1, p["nonce"], p["cnonce"]))
    ha2 = h(algorithm, "%s:%s" % (method, p["uri"]))
    return h(algorithm, "%s:%s:%s:%s:%s:%s" % (ha1, p["nonce"], p["nc"], p["cnonce"], p["qop"], ha2))

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        field = self.headers.get("Authorization", "")
        if field.lower().startswith("digest "):
            p = parameters(field[7:])
            algorithm = p.get("algorithm", "MD5")
            try:
                known = (p.get("username") == USER and p.get("realm") == REALM and p.get("nonce") in nonces
                         and p.get("uri") == self.path and algorithm in ALGORITHMS and p.get("qop") == "auth")
                if known and p.get("response") == expected(p, self.command):
                    self.answer(200, ("hello %s with %s" % (USER, algorithm)).encode())
                    return
            except (KeyError, TypeError):
                pass
        self.answer(401, b"who are you?")

    def answer(self, status, body):
        self.send_response(status)
        if status == 401:
            for algorithm in ALGORITHMS:
                nonce = secrets.token_hex(16)
                nonces.add(nonce)
                self.send_header("WWW-Authenticate",
                                 'Digest realm="%s", qop="auth", algorithm=%s, nonce="%s", opaque="op"'
                                 % (REALM, algorithm, nonce))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
