# The server side of NTLM (NTLMv2) over HTTP, bound to the connection as NTLM is: a negotiate
# message gets a challenge, and the authenticate message on the same connection is checked against
# the password of its user. Before serving it checks its own arithmetic against the published
# example of the protocol documentation (MS-NLMP 4.2.4). Prints its port, then serves until killed.
# Arguments: user, domain, password. "/count" tells how many requests came ("requests=n").
import base64, hmac, socket, struct, sys, threading

def _md4(data):
    # RFC 1320, since OpenSSL 3 may not offer MD4 to hashlib.
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rol(v, s): v &= 0xffffffff; return ((v << s) | (v >> (32 - s))) & 0xffffffff
    msg = bytearray(data)
    length = (8 * len(data)) & 0xffffffffffffffff
    msg.append(0x80)
    while len(msg) % 64 != 56:
        msg.append(0)
    msg += struct.pack("<Q", length)
    a, b, c, d = 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476
    for off in range(0, len(msg), 64):
        x = list(struct.unpack("<16I", msg[off:off + 64]))
        aa, bb, cc, dd = a, b, c, d
        for i, s in zip([0, 4, 8, 12] * 1, [3, 7, 11, 19]):
            pass
        for k in range(16):
            s = [3, 7, 11, 19][k % 4]
            if k % 4 == 0: a = rol(a + f(b, c, d) + x[k], s)
            elif k % 4 == 1: d = rol(d + f(a, b, c) + x[k], s)
            elif k % 4 == 2: c = rol(c + f(d, a, b) + x[k], s)
            else: b = rol(b + f(c, d, a) + x[k], s)
        for i, k in enumerate([0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15]):
            s = [3, 5, 9, 13][i % 4]
            if i % 4 == 0: a = rol(a + g(b, c, d) + x[k] + 0x5a827999, s)
            elif i % 4 == 1: d = rol(d + g(a, b, c) + x[k] + 0x5a827999, s)
            elif i % 4 == 2: c = rol(c + g(d, a, b) + x[k] + 0x5a827999, s)
            else: b = rol(b + g(c, d, a) + x[k] + 0x5a827999, s)
        for i, k in enumerate([0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15]):
            s = [3, 9, 11, 15][i % 4]
            if i % 4 == 0: a = rol(a + h(b, c, d) + x[k] + 0x6ed9eba1, s)
            elif i % 4 == 1: d = rol(d + h(a, b, c) + x[k] + 0x6ed9eba1, s)
            elif i % 4 == 2: c = rol(c + h(d, a, b) + x[k] + 0x6ed9eba1, s)
            else: b = rol(b + h(c, d, a) + x[k] + 0x6ed9eba1, s)
        a, b, c, d = (a + aa) & 0xffffffff, (b + bb) & 0xffffffff, (c + cc) & 0xffffffff, (d + dd) & 0xffffffff
    return struct.pack("<4I", a, b, c, d)

def ntowfv2(password, user, domain):
    return hmac.new(_md4(password.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"), "md5").digest()

def av_pairs(domain, server):
    out = b""
    for kind, text in ((2, domain), (1, server)):
        value = text.encode("utf-16-le")
        out += struct.pack("<HH", kind, len(value)) + value
    return out + b"\0\0\0\0"

# MS-NLMP 4.2.4: the NTLMv2 example.
_key = ntowfv2("Password", "User", "Domain")
assert _key.hex() == "0c868a403bfd7a93a3001ef22ef02e3f", _key.hex()
_server, _client = bytes.fromhex("0123456789abcdef"), b"\xaa" * 8
_temp = b"\x01\x01" + b"\0" * 6 + b"\0" * 8 + _client + b"\0" * 4 + av_pairs("Domain", "Server") + b"\0" * 4
assert hmac.new(_key, _server + _temp, "md5").hexdigest() == "68cd0ab851e51c96aabc927bebef6a1c"
assert hmac.new(_key, _server + _client, "md5").hexdigest() == "86c35097ac9cec102554764a57cccc19"

USER, DOMAIN, PASSWORD = sys.argv[1], sys.argv[2], sys.argv[3]
requests = 0

def field(message, at):
    length, _, offset = struct.unpack("<HHI", message[at:at + 8])
    return message[offset:offset + length]

def answer(conn, status, headers, body):
    head = "HTTP/1.1 %s\r\n" % status + "".join("%s: %s\r\n" % h for h in headers)
    conn.sendall(head.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body)

def serve(conn):
    global requests
    challenge = None
    data = b""
    try:
        while True:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, data = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1]
            fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
            if path == "/count":
                answer(conn, "200 OK", [], b"requests=%d" % requests)
                continue
            requests += 1
            auth = fields.get("authorization", "")
            if not auth.startswith("NTLM "):
                challenge = None
                answer(conn, "401 Unauthorized", [("WWW-Authenticate", "NTLM")], b"")
                continue
            message = base64.b64decode(auth[5:])
            kind = struct.unpack("<I", message[8:12])[0]
            if kind == 1:
                import os
                challenge = os.urandom(8)
                info = av_pairs(DOMAIN, "SERVER")
                type2 = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48)
                         + struct.pack("<I", 0x00888205) + challenge + b"\0" * 8
                         + struct.pack("<HHI", len(info), len(info), 48) + info)
                answer(conn, "401 Unauthorized", [("WWW-Authenticate", "NTLM " + base64.b64encode(type2).decode())], b"")
                continue
            ok = False
            if kind == 3 and challenge is not None:
                nt = field(message, 20)
                domain = field(message, 28).decode("utf-16-le")
                user = field(message, 36).decode("utf-16-le")
                key = ntowfv2(PASSWORD, user, domain)
                ok = (user == USER and domain == DOMAIN
                      and hmac.new(key, challenge + nt[16:], "md5").digest() == nt[:16])
            challenge = None
            if ok:
                answer(conn, "200 OK", [], ("hello %s\\%s" % (domain, user)).encode())
            else:
                answer(conn, "401 Unauthorized", [("WWW-Authenticate", "NTLM")], b"")
    except (OSError, struct.error, ValueError):
        pass
    finally:
        conn.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print(listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
