"""A nearby device played by a script: it speaks the air's wire (Unix-domain SOCK_SEQPACKET sockets in
<air>/<session id>/<peer id>.sock, frames 'H' hello, 'A' accept, 'C'/'D' chunks) and the nearby
session's messages (keyed archives of dictionaries), without the project's code.

  nearby_peer.py sender AIR PEERID PAYLOAD   announces itself as a sender, asks the other device to
                                             receive, sends PAYLOAD's bytes once accepted
  nearby_peer.py receiver AIR PEERID OUT     answers as a free receiver, accepts the request, writes
                                             the content to OUT and confirms it
  nearby_peer.py hostile AIR PEERID          sends malformed and oversized messages, then a proper
                                             request with the brief "after the noise"
  nearby_peer.py unfinished AIR PEERID PAYLOAD  sends PAYLOAD's bytes and an Accept before any
                                             request, then a request whose picture declares a huge
                                             size, and leaves without content once accepted
  nearby_peer.py asks AIR PEERID BRIEF PICTURE [LEAVE]  one of several senders at one receiver (peer
                                             ids starting with 77 are the others, never dialled): asks
                                             with BRIEF and PICTURE's bytes as its picture (none when
                                             empty), asks again with "BRIEF again" when the receiver
                                             is free after telling it to wait; leaves when answered,
                                             when the link closes, or when the file LEAVE appears
                                             while it was never told to wait; whatever it was told,
                                             it leaves when the file $NEARBY_PEER_QUIT appears, and
                                             gives up after $NEARBY_PEER_PATIENCE seconds (600)
  nearby_peer.py asks-twice AIR PEERID BRIEF PICTURE  asks with PICTURE, then at once again with
                                             "BRIEF again" and no picture
Prints one line per message received ("signal N brief" or "content N bytes") and exits 0 on success.
"""
import base64
import os
import plistlib
import select
import socket
import sys
import time

SESSION = "com.quorv.veltrane"
CHUNK = 60 * 1024


# A minimal keyed archive of dictionaries with text, number, bytes and dictionary values.
def archive(root):
    objects = ["$null"]
    classes = {}

    def cls(name):
        if name not in classes:
            objects.append({"$classname": name, "$classes": [name, "NSObject"]})
            classes[name] = plistlib.UID(len(objects) - 1)
        return classes[name]

    def add(value):
        if isinstance(value, dict):
            uid = len(objects)
            objects.append(None)
            keys = [add(k) for k in value]
            values = [add(v) for v in value.values()]
            objects[uid] = {"NS.keys": keys, "NS.objects": values, "$class": cls("NSDictionary")}
            return plistlib.UID(uid)
        if isinstance(value, list):
            uid = len(objects)
            objects.append(None)
            objects[uid] = {"NS.objects": [add(v) for v in value], "$class": cls("NSArray")}
            return plistlib.UID(uid)
        objects.append(value)
        return plistlib.UID(len(objects) - 1)

    top = add(root)
    return plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": top},
                           "$objects": objects}, fmt=plistlib.FMT_BINARY)


def unarchive(data):
    plist = plistlib.loads(data)
    objects = plist["$objects"]

    def get(uid):
        value = objects[uid.data]
        if isinstance(value, dict) and "$class" in value:
            name = objects[value["$class"].data]["$classname"]
            if name in ("NSDictionary", "NSMutableDictionary"):
                return {get(k): get(v) for k, v in zip(value["NS.keys"], value["NS.objects"])}
            if name in ("NSArray", "NSMutableArray"):
                return [get(v) for v in value["NS.objects"]]
            if name == "NSMutableString":
                return value["NS.string"]
            if name == "NSMutableData":
                return value["NS.data"]
            raise ValueError("unexpected class " + name)
        return value

    return get(plist["$top"]["root"])


def hello(kind, peer):
    return kind + plistlib.dumps({"sessionID": SESSION, "peerID": peer, "displayName": "Script " + peer},
                                 fmt=plistlib.FMT_BINARY)


class Link:
    def __init__(self, air, peer):
        self.folder = os.path.join(air, SESSION)
        os.makedirs(self.folder, exist_ok=True)
        self.peer = peer
        self.path = os.path.join(self.folder, peer + ".sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        # Listening before the name appears, so whoever sees it can connect.
        hidden = os.path.join(self.folder, "." + peer + ".listening")
        self.listener.bind(hidden)
        self.listener.listen(4)
        os.rename(hidden, self.path)
        self.conn = None
        self.other = None

    def close(self):
        os.unlink(self.path)
        self.listener.close()

    def connect(self, deadline, siblings=""):
        # The smaller id dials; ids compare as numbers. A peer asking waits for its receiver as long
        # as its patience lasts, however long the receiver's device takes to start, and leaves when
        # the test that started it is over.
        quit_file = os.environ.get("NEARBY_PEER_QUIT", "")
        while time.time() < deadline and not (quit_file and os.path.exists(quit_file)):
            others = [n[:-5] for n in os.listdir(self.folder) if n.endswith(".sock") and n != self.peer + ".sock"
                      and not (siblings and n.startswith(siblings))]
            if others:
                other = others[0]
                if int(self.peer) < int(other):
                    self.conn = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                    self.conn.connect(os.path.join(self.folder, other + ".sock"))
                    self.conn.send(hello(b"H", self.peer))
                    frame = self.conn.recv(1 << 20)
                    assert frame[:1] == b"A", frame[:1]
                else:
                    self.conn, _ = self.listener.accept()
                    frame = self.conn.recv(1 << 20)
                    assert frame[:1] == b"H", frame[:1]
                    self.conn.send(hello(b"A", self.peer))
                self.other = plistlib.loads(frame[1:])["peerID"]
                return
            time.sleep(0.02)
        raise SystemExit("nobody in the air")

    def send(self, message):
        data = archive(message) if isinstance(message, dict) else message
        chunks = [data[i:i + CHUNK] for i in range(0, len(data), CHUNK)] or [b""]
        for i, chunk in enumerate(chunks):
            self.conn.send((b"D" if i == len(chunks) - 1 else b"C") + chunk)

    def receive(self, deadline):
        data = b""
        while True:
            ready, _, _ = select.select([self.conn], [], [], max(0, deadline - time.time()))
            if not ready:
                raise SystemExit("timed out waiting for a message")
            frame = self.conn.recv(CHUNK + 16)
            if not frame:
                raise SystemExit("the link closed")
            data += frame[1:]
            if frame[:1] == b"D":
                message = unarchive(data)
                if "content" in message:
                    print("content", len(message["content"]), "bytes", flush=True)
                else:
                    print("signal", message.get("signal", 0), message.get("brief", ""), flush=True)
                return message

    def wait_for_signal(self, signal, deadline):
        while True:
            message = self.receive(deadline)
            if message.get("signal") == signal and "content" not in message:
                return message


def user_info():
    return {"userInfoVersion": "script"}


def png():
    # A 1x1 PNG, built by hand.
    import struct, zlib
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00\xff")) + chunk(b"IEND", b""))


def huge_png():
    # A PNG whose header declares 60000 x 60000 pixels over a few bytes of data.
    import struct, zlib
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 60000, 60000, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00" * 64)) + chunk(b"IEND", b""))


def asks(link, brief, picture, leave, twice=False):
    request = {"signal": 0, "brief": brief, "userInfo": user_info()}
    if picture:
        request["thumbnails"] = base64.b64encode(picture).decode()
    try:
        link.send({"signal": 5, "userInfo": user_info()})
        link.send(request)
        if twice:
            link.send({"signal": 0, "brief": brief + " again", "userInfo": user_info()})
        print("asked", flush=True)
        told_to_wait = False
        ever_told_to_wait = False
        # However the receiver or the test that started it fares, the peer does not wait for ever.
        patience = time.time() + float(os.environ.get("NEARBY_PEER_PATIENCE", "600"))
        quit_file = os.environ.get("NEARBY_PEER_QUIT", "")
        while True:
            ready, _, _ = select.select([link.conn], [], [], 0.05)
            if not ready:
                if leave and not ever_told_to_wait and os.path.exists(leave):
                    print("left", flush=True)
                    return
                if quit_file and os.path.exists(quit_file):
                    print("quit", flush=True)
                    return
                if time.time() > patience:
                    print("gave up waiting", flush=True)
                    return
                continue
            message = link.receive(time.time() + 60)
            signal = message.get("signal")
            if signal == 4:
                told_to_wait = ever_told_to_wait = True
            elif signal == 6 and told_to_wait:
                told_to_wait = False
                request["brief"] = brief + " again"
                link.send(request)
                print("asked again", flush=True)
            elif signal in (1, 2):
                return
    except (SystemExit, OSError) as error:
        # The receiver dropping the link, or leaving, is an answer too.
        print("link closed:", error, flush=True)


def main():
    role, air, peer = sys.argv[1:4]
    deadline = time.time() + (float(os.environ.get("NEARBY_PEER_PATIENCE", "600")) if role.startswith("asks") else 20)
    link = Link(air, peer)
    try:
        if role in ("asks", "asks-twice"):
            link.connect(deadline, siblings="77")
            picture = open(sys.argv[5], "rb").read() if sys.argv[5] else b""
            asks(link, sys.argv[4], picture, sys.argv[6] if len(sys.argv) > 6 else "", role == "asks-twice")
            return
        link.connect(deadline)
        if role == "sender":
            payload = open(sys.argv[4], "rb").read()
            link.send({"signal": 5, "userInfo": user_info()})
            link.wait_for_signal(6, deadline)
            link.send({"signal": 0, "brief": "From the script", "thumbnails": base64.b64encode(png()).decode(),
                       "userInfo": user_info()})
            link.wait_for_signal(1, deadline)
            link.send({"content": payload, "userInfo": user_info()})
            link.wait_for_signal(3, deadline)
        elif role == "receiver":
            link.send({"signal": 6, "userInfo": user_info()})
            link.wait_for_signal(0, deadline)
            link.send({"signal": 1, "userInfo": user_info()})
            while True:
                message = link.receive(deadline)
                if "content" in message:
                    open(sys.argv[4], "wb").write(message["content"])
                    link.send({"signal": 3, "userInfo": user_info()})
                    break
        elif role == "hostile":
            link.send(b"not an archive at all")
            link.send(archive({"signal": [1, 2]}))
            link.send(archive({"content": "text, not bytes"}))
            link.send(archive({"signal": 0, "brief": "b" * 70000}))
            link.send(plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000,
                                      "$top": {"root": plistlib.UID(1)},
                                      "$objects": ["$null", {"$class": plistlib.UID(2)},
                                                   {"$classname": "Evil", "$classes": ["Evil"]}]},
                                     fmt=plistlib.FMT_BINARY))
            link.send({"signal": 0, "brief": "after the noise", "userInfo": user_info()})
            link.wait_for_signal(1, deadline)
        elif role == "unfinished":
            payload = open(sys.argv[4], "rb").read()
            link.send({"signal": 5, "userInfo": user_info()})
            link.wait_for_signal(6, deadline)
            # Content nobody asked for: the receiver drops it without a word.
            link.send({"content": payload, "userInfo": user_info()})
            link.send({"signal": 1, "userInfo": user_info()})
            link.send({"signal": 0, "brief": "Unfinished", "thumbnails": base64.b64encode(huge_png()).decode(),
                       "userInfo": user_info()})
            link.wait_for_signal(1, deadline)
            # Gone before the content, as a sender that is killed mid-transfer.
            return
        # Stay until the other side has read everything, then leave.
        time.sleep(0.2)
    finally:
        link.close()


if __name__ == "__main__":
    main()
