# Reads the collection server's record file and prints every request as JSON: its method, path,
# encoding and the hits it carried, each decoded with the standard library alone.
import base64, gzip, json, sys, urllib.parse, zlib

out = []
for line in open(sys.argv[1]):
    record = json.loads(line)
    body = base64.b64decode(record["body"])
    if record["encoding"] == "gzip":
        body = gzip.decompress(body)
    elif record["encoding"] == "deflate":
        body = zlib.decompress(body)
    payload = record["query"] if record["method"] == "GET" else body.decode("utf-8")
    hits = []
    for wire in payload.split("\n"):
        if wire:
            hits.append([[k, v] for k, v in urllib.parse.parse_qsl(wire, keep_blank_values=True)])
    out.append({
        "method": record["method"],
        "path": record["path"],
        "encoding": record["encoding"],
        "contentType": record["contentType"],
        "userAgent": record["userAgent"],
        "bodyLength": len(base64.b64decode(record["body"])),
        "contentLength": record["contentLength"],
        "behaviour": record["behaviour"],
        "hits": hits,
    })
print(json.dumps(out))
