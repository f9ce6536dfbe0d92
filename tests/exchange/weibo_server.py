"""The Weibo web APIs, played over HTTPS on 127.0.0.1 for the sharing tests.

  weibo_server.py CERT KEY DIR [REDIRECT]

Prints its port on the first line. Before each answer it reads DIR/behaviour.json, a map from a
request path (without the query) or "*" to one of:
  ok          200 and a small JSON status
  400 403 500 that status and a JSON error
  expired     401 and the token-expired JSON error
  close       no answer at all: the connection is closed after the request was read
or a list of them, taken in turn by the path's requests (the last one stays).
Every request is appended to DIR/requests.jsonl as parsed here: method, path, query (parse_qs),
the headers, and the form (parse_qs for a URL-encoded body; the email package for multipart, with
each file part's name, type and SHA-256).

It also plays the sign-in page. POST /oauth2/authorize is checked (client id, REDIRECT as the
redirect URI, "response_type" token, "display" mobile; "forcelogin" as DIR/forcelogin.txt says:
"required", the default, or "absent") and answered with a login form posting to /oauth2/login,
which is answered as DIR/answer.txt says:
  good          a redirect to REDIRECT#access_token=...&remind_in=...&expires_in=...&uid=...
  no-uid        the same without its uid part
  empty-token   the same with an empty access_token
  bad-expiry    the same with expires_in=soon
  denied        a redirect to REDIRECT?error=access_denied
  code          a redirect to REDIRECT?code=...&state=... (no token)
  elsewhere     a redirect to this server's /page?access_token=planted&... (not the redirect address)
  500           a server error page
  silent        no answer: the connection is closed
"""
import email.parser
import email.policy
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

CERT, KEY, DIR = sys.argv[1:4]
REDIRECT = sys.argv[4] if len(sys.argv) > 4 else ""
SIGN_IN_TOKEN = "2.00SignInToken"
LOCK = threading.Lock()
SEEN = {}


def behaviour_for(path):
    try:
        with open(os.path.join(DIR, "behaviour.json")) as f:
            table = json.load(f)
    except FileNotFoundError:
        table = {}
    behaviour = table.get(path, table.get("*", "ok"))
    if isinstance(behaviour, list):
        with LOCK:
            turn = SEEN.get(path, 0)
            SEEN[path] = turn + 1
        behaviour = behaviour[min(turn, len(behaviour) - 1)]
    return behaviour


def parse_form(content_type, body):
    if content_type.startswith("application/x-www-form-urlencoded"):
        return {"kind": "urlencoded",
                "fields": urllib.parse.parse_qs(body.decode("utf-8"), keep_blank_values=True, strict_parsing=True),
                "files": {}}
    if content_type.startswith("multipart/form-data"):
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
        fields, files = {}, {}
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            filename = part.get_filename()
            payload = part.get_payload(decode=True)
            if filename is None:
                fields.setdefault(name, []).append(payload.decode("utf-8"))
            else:
                files[name] = {"filename": filename, "type": part.get_content_type(),
                               "sha256": hashlib.sha256(payload).hexdigest(), "size": len(payload)}
        return {"kind": "multipart", "fields": fields, "files": files}
    return {"kind": "none" if not body else "other", "fields": {}, "files": {}}


def setting(name, default):
    try:
        with open(os.path.join(DIR, name)) as f:
            return f.read().strip()
    except FileNotFoundError:
        return default


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def page(self, title, inner):
        html = "<html><head><title>%s</title></head><body>%s</body></html>" % (title, inner)
        self.answer(200, html.encode(), [("Content-Type", "text/html; charset=utf-8")])

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def handle_any(self):
        body = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        record = {"method": self.command, "path": url.path,
                  "query": urllib.parse.parse_qs(url.query, keep_blank_values=True),
                  "headers": {k.lower(): v for k, v in self.headers.items()},
                  "form": parse_form(self.headers.get("Content-Type", ""), body)}
        with LOCK, open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps(record, sort_keys=True) + "\n")
        if url.path in ("/oauth2/authorize", "/oauth2/login", "/page"):
            return self.sign_in(url, urllib.parse.parse_qs(body.decode("utf-8"), keep_blank_values=True))
        behaviour = behaviour_for(url.path)
        if behaviour == "close":
            self.close_connection = True
            return
        status, answer = {
            "ok": (200, {"id": 3500000000000001, "text": "posted"}),
            "400": (400, {"error": "bad request", "error_code": 10008}),
            "403": (403, {"error": "forbidden", "error_code": 20003}),
            "500": (500, {"error": "server error", "error_code": 10001}),
            "expired": (401, {"error": "expired_token", "error_code": 21327}),
        }[behaviour]
        data = json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def sign_in(self, url, form):
        if url.path == "/oauth2/authorize":
            problems = []
            expect = {"client_id": ["123456789"], "redirect_uri": [REDIRECT], "response_type": ["token"],
                      "display": ["mobile"]}
            for key, value in expect.items():
                if form.get(key) != value:
                    problems.append(key)
            wants = setting("forcelogin.txt", "required")
            if (wants == "required") != (form.get("forcelogin") == ["true"]):
                problems.append("forcelogin")
            if self.command != "POST" or problems:
                return self.page("Bad sign-in request", "<p>wrong: %s</p>" % " ".join(problems))
            return self.page("Weibo Sign In", '<form action="/oauth2/login" method="post">'
                             '<input type="text" name="userId" placeholder="Account">'
                             '<input type="password" name="passwd" placeholder="Password">'
                             '<input type="submit" value="Log In"></form>')
        if url.path == "/oauth2/login":
            how = setting("answer.txt", "good")
            parts = {"access_token": SIGN_IN_TOKEN, "remind_in": "3600", "expires_in": "7200", "uid": "1904178193"}
            if how == "no-uid":
                del parts["uid"]
            if how == "empty-token":
                parts["access_token"] = ""
            if how == "bad-expiry":
                parts["expires_in"] = "soon"
            fragment = "&".join("%s=%s" % item for item in parts.items())
            target = {
                "denied": REDIRECT + "?error=access_denied",
                "code": REDIRECT + "?code=abc123&state=xyz",
                "elsewhere": "https://127.0.0.1:%d/page?access_token=planted&expires_in=99&uid=1&remind_in=1"
                             % self.server.server_address[1],
            }.get(how, REDIRECT + "#" + fragment)
            if how == "500":
                return self.answer(500, b"<html><title>Server Error</title><p>try later</p></html>",
                                   [("Content-Type", "text/html")])
            if how == "silent":
                self.close_connection = True
                return
            return self.answer(302, b"", [("Location", target)])
        if url.path == "/page":
            return self.page("Another page", "<p>nothing to sign in here</p>")

    do_GET = handle_any
    do_POST = handle_any


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
