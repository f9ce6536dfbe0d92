"""The messenger application, played by a script on the simulated device. It speaks the hand-over
records on the device's pasteboard files and opens applications' URLs through their inboxes, without
the project's code.

  messenger.py URL                       the device opened weixin://... (VELTRANE_DEVICE_ROOT names it)
  messenger.py carry FROM TO APPID       hands the app-extend message FROM's application sent over to
                                         TO's application, as the messenger shows it there
  messenger.py record DEVICE APPID FILE  leaves the record in FILE (a property list) for APPID and
                                         opens APPID's URL, as the messenger does with its own requests

Each request it takes is checked against the record rules; what it saw goes to <device>/messenger.log
as one line per request (JSON), and rule breaks make it answer with result -1 and log the reasons.
Each answer left in the application's inbox adds its URL to <device>/messenger-answers.log.
"""
import fcntl
import json
import os
import plistlib
import sys
import time

LIMITS = {"title": 512, "description": 1024, "mediaTagName": 64, "mediaUrl": 10240, "mediaLowBandUrl": 10240,
          "mediaDataUrl": 10240, "mediaLowBandDataUrl": 10240, "extInfo": 2048, "fileExt": 64}


def utf16_length(text):
    return len(text.encode("utf-16-le")) // 2


def pasteboard_dir(device, name):
    return os.path.join(device, "Pasteboards", name)


def locked(device, name):
    folder = pasteboard_dir(device, name)
    os.makedirs(folder, exist_ok=True)
    lock = open(os.path.join(folder, ".lock"), "a+")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def write_atomically(path, data):
    tmp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".messenger")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)


def take(device, name):
    with locked(device, name):
        path = os.path.join(pasteboard_dir(device, name), "content")
        if not os.path.exists(path):
            return None
        data = open(path, "rb").read()
        if data:
            write_atomically(path, b"")
        return data


def put(device, name, data, only=True):
    with locked(device, name):
        folder = pasteboard_dir(device, name)
        write_atomically(os.path.join(folder, "content"), data)
        if only:
            for other in os.listdir(folder):
                if not other.startswith(".") and other != "content":
                    os.remove(os.path.join(folder, other))


def ios7(device):
    try:
        with open(os.path.join(device, "device.plist"), "rb") as f:
            version = plistlib.load(f).get("systemVersion", "7.0")
    except FileNotFoundError:
        version = "7.0"
    number = ""
    for ch in version:
        if ch.isdigit() or (ch == "." and "." not in number):
            number += ch
        else:
            break
    return float(number or 0) > 6.9


def read_record(device, appid):
    if ios7(device):
        data = take(device, "general")
        records = plistlib.loads(data) if data else {}
        record = records.get(appid)
        if record is not None and len(records) != 1:
            raise ValueError("the general pasteboard holds other records too")
        return record
    data = take(device, "wechat_data")
    records = plistlib.loads(data) if data else {}
    record = records.get(appid)
    if record is not None:
        record = dict(record)
        file_data = take(device, "wechat_file")
        if file_data:
            record["fileData"] = file_data
    return record


def write_record(device, appid, record):
    record = dict(record)
    if ios7(device):
        put(device, "general", plistlib.dumps({appid: record}, fmt=plistlib.FMT_BINARY))
        return
    file_data = record.pop("fileData", b"")
    existing = take(device, "wechat_data")
    records = plistlib.loads(existing) if existing else {}
    records[appid] = record
    put(device, "wechat_data", plistlib.dumps(records, fmt=plistlib.FMT_BINARY))
    put(device, "wechat_file", file_data)


def open_app(device, appid):
    with open(os.path.join(device, "URLSchemes", appid.lower() + ".plist"), "rb") as f:
        bundle = plistlib.load(f)["application"]
    inbox = os.path.join(device, "URLSchemes", "Inbox", bundle)
    os.makedirs(inbox, exist_ok=True)
    name = "%020d-messenger-%d.plist" % (time.time_ns(), os.getpid())
    write_atomically(os.path.join(inbox, name),
                     plistlib.dumps({"url": appid + "://", "sourceApplication": "com.messenger"}))


def check(record):
    problems = []
    for key in ("command", "returnFromApp", "result", "sdkver"):
        if not isinstance(record.get(key), str):
            problems.append("missing " + key)
    for key in ("command", "result", "scene", "objectType"):
        value = record.get(key)
        if value is not None and not value.lstrip("-").isdigit():
            problems.append(key + " is not decimal text")
    command = record.get("command")
    if command == "1020":
        title = record.get("title", "")
        if not 1 <= utf16_length(title) <= 10240:
            problems.append("text length")
    if command == "1010":
        if "objectType" not in record:
            problems.append("no objectType")
        for key, limit in LIMITS.items():
            if key in record and utf16_length(record[key]) > limit:
                problems.append(key + " too long")
        if len(record.get("thumbData", b"")) > 32768:
            problems.append("thumbnail too large")
        if len(record.get("fileData", b"")) > 10485760:
            problems.append("file too large")
    return problems


def log(device, entry):
    with open(os.path.join(device, "messenger.log"), "a") as f:
        f.write(json.dumps(entry, sort_keys=True) + "\n")


def summary(record):
    return {k: (("<%d bytes>" % len(v)) if isinstance(v, bytes) else v) for k, v in record.items()}


def handle_url(url):
    device = os.environ["VELTRANE_DEVICE_ROOT"]
    prefix = "weixin://app/"
    if not url.startswith(prefix):
        log(device, {"url": url, "ignored": True})
        return
    appid, _, action = url[len(prefix):].partition("/")
    record = read_record(device, appid)
    if record is None:
        log(device, {"url": url, "record": None})
        return
    problems = check(record)
    log(device, {"url": url, "action": action, "record": summary(record), "problems": problems})
    if record.get("command") == "1010" and record.get("objectType") == "7":
        with open(os.path.join(device, "messenger-outbox.plist"), "wb") as f:
            plistlib.dump(record, f, fmt=plistlib.FMT_BINARY)
    if action.startswith("sendreq"):
        answer = {"command": "2020", "returnFromApp": "1", "result": "-1" if problems else "0", "sdkver": "1.4.2.1",
                  "account": "friend-account"}
        write_record(device, appid, answer)
        open_app(device, appid)
        with open(os.path.join(device, "messenger-answers.log"), "a") as f:
            f.write(appid + "://\n")


def carry(source, target, appid):
    with open(os.path.join(source, "messenger-outbox.plist"), "rb") as f:
        sent = plistlib.load(f)
    shown = {"command": "1010", "returnFromApp": "0", "result": "1", "sdkver": "1.4.2.1", "objectType": "7",
             "title": sent.get("title", ""), "extInfo": sent.get("extInfo", ""), "fileData": sent["fileData"],
             "account": "sender-account"}
    write_record(target, appid, shown)
    open_app(target, appid)


def leave_record(device, appid, path):
    with open(path, "rb") as f:
        record = plistlib.load(f)
    write_record(device, appid, record)
    open_app(device, appid)


if __name__ == "__main__":
    if sys.argv[1] == "carry":
        carry(*sys.argv[2:5])
    elif sys.argv[1] == "record":
        leave_record(*sys.argv[2:5])
    else:
        handle_url(sys.argv[1])
