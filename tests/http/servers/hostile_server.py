# A server that misbehaves towards a client in the ways a hostile or broken server on the internet
# may: redirects that lead credentials and cookies elsewhere, challenges that never end, ranges that
# do not continue a partial download, answers that never come. One behaviour per path; the query
# string gives the details. Prints its port on the first line, then serves until killed.
#
# "/coded/stalls" sends a gzip-coded answer's head and the first half of COMPRESSED, then nothing.
#
# "/log" answers one line per request so far: "<path> auth=<Authorization> cookie=<Cookie>
# range=<Range>" ("-" for a missing field), and "closed <path>" when the client let go of an answer
# that never came.
import base64, gzip, itertools, socket, sys, threading, urllib.parse

USER, PASSWORD = "ada", "s3cret"
# 100 bytes that tell every offset apart: "000,001,...,024,".
RESOURCE = b"".join(b"%03d," % i for i in range(25))
# The stale-nonce server gives up after this many answers, so that a client that never stops ends.
STALE_ANSWERS = 50
# Text whose gzip form is long enough that its first half already inflates to something.
CODED_TEXT = b"".join(b"line %05d of the coded answer\n" % i for i in range(4000))
COMPRESSED = gzip.compress(CODED_TEXT, mtime=0)

log = []
lock = threading.Lock()
nonces = itertools.count()
stale_answers = 0
stalled_once = False


def note(line):
    with lock:
        log.append(line)


def answer(status, headers=(), body=b""):
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return head.encode() + body


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


def parse(head):
    lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
    target = lines[0].split(" ")[1]
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    url = urllib.parse.urlsplit(target)
    return url.path, dict(urllib.parse.parse_qsl(url.query)), fields


def range_start(fields):
    value = fields.get("range", "")
    if not value.startswith("bytes=") or not value.endswith("-"):
        return None
    return int(value[6:-1])


def resource(behaviour, fields):
    start = range_start(fields)
    if start is None or behaviour == "ignores-range":
        return answer("200 OK", body=RESOURCE)
    if behaviour in ("honest", "stalls-once"):
        if start >= len(RESOURCE):
            return answer("416 Range Not Satisfiable", [("Content-Range", "bytes */%d" % len(RESOURCE))],
                          b"range not satisfiable")
        return answer("206 Partial Content", [("Content-Range", "bytes %d-99/100" % start)], RESOURCE[start:])
    if behaviour == "early-start":
        first = max(0, start - 10)
        return answer("206 Partial Content", [("Content-Range", "bytes %d-99/100" % first)], RESOURCE[first:])
    if behaviour == "no-content-range":
        return answer("206 Partial Content", [], RESOURCE[start:])
    if behaviour == "error-page-416":
        return answer("416 Range Not Satisfiable", [("Content-Range", "bytes */100")], b"range not satisfiable")
    if behaviour == "empty-416":
        return answer("416 Range Not Satisfiable")
    return answer("404 Not Found", body=b"no such behaviour")


def respond(path, query, fields):
    global stale_answers
    expected = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    if path == "/redirect":
        headers = [("Location", query["to"])]
        if "cookie" in query:
            headers.append(("Set-Cookie", query["cookie"] + "; Path=/"))
        return answer("%s Redirect" % query.get("status", "302"), headers)
    if path == "/private":
        if fields.get("authorization") != expected:
            return answer("401 Unauthorized", [("WWW-Authenticate", 'Basic realm="hostile"')], b"denied")
        if "next" in query:
            return answer("302 Found", [("Location", query["next"])])
        return answer("200 OK", body=b"private")
    if path == "/stale-digest":
        with lock:
            stale_answers += 1
            if stale_answers > STALE_ANSWERS:
                return answer("200 OK", body=b"gave up")
        challenge = 'Digest realm="stale", nonce="n%d", qop="auth"' % next(nonces)
        if "authorization" in fields:
            challenge += ", stale=true"
        return answer("401 Unauthorized", [("WWW-Authenticate", challenge)], b"denied")
    if path == "/set-cookie":
        return answer("200 OK", [("Set-Cookie", query["c"] + "; Path=/")], b"set")
    if path == "/echo-cookie":
        return answer("200 OK", body=fields.get("cookie", "").encode())
    if path.startswith("/resource/"):
        return resource(path[len("/resource/"):], fields)
    return answer("404 Not Found", body=b"not found")


def serve(conn):
    global stalled_once
    try:
        head = read_head(conn)
        if head is None:
            return
        path, query, fields = parse(head)
        if path == "/log":
            with lock:
                body = "".join(line + "\n" for line in log).encode()
            conn.sendall(answer("200 OK", body=body))
            return
        note("%s auth=%s cookie=%s range=%s" % (path, fields.get("authorization", "-"), fields.get("cookie", "-"),
                                                 fields.get("range", "-")))
        with lock:
            stall_now = path == "/resource/stalls-once" and not stalled_once
            stalled_once = stalled_once or stall_now
        if stall_now:
            # The head and 30 bytes of the body, then nothing (later requests are answered honestly).
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + RESOURCE[:30])
            path = "/stall"
        if path == "/coded/stalls":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(COMPRESSED)
                         + COMPRESSED[:len(COMPRESSED) // 2])
            path = "/stall"
        if path == "/stall":
            # Nothing (more) is ever answered; the line tells when the client gave up on it.
            while conn.recv(65536):
                pass
            note("closed " + path)
            return
        conn.sendall(respond(path, query, fields))
    except OSError:
        pass
    finally:
        conn.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
