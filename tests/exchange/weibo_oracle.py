"""Independent versions of what the sharing code computes, for its tests.

  weibo_oracle.py fit FILE     FILE: a property-list array of items (title, caption, captionRaw,
                               signature, sourceURL, configured: the configured signature; absent
                               keys are missing values). Prints the JSON list of post texts.
  weibo_oracle.py sign FILE    FILE: a property list with method, url, consumerKey, consumerSecret,
                               accessToken, tokenSecret, nonce, timestamp and parameters (a list of
                               [name, value] pairs). Prints the JSON object {base, signature}.
  weibo_oracle.py quote        Prints the JSON list of each standard-input line percent-escaped
                               over UTF-8 with only the unreserved characters left.
"""
import base64
import hashlib
import hmac
import json
import plistlib
import sys
import urllib.parse


def units(text):
    half = (len(text.encode("utf-16-le")) // 2 + len(text.encode("utf-8"))) // 2
    return (half + 1) // 2


def cut(text, n):
    limit, weight, out = 2 * n, 0, []
    for ch in text:
        cost = 4 if ord(ch) > 0xFFFF else (1 if ord(ch) <= 0xFF else 2)
        if weight + cost > limit:
            break
        weight += cost
        out.append(ch)
    return "".join(out)


def join(a, b, sep):
    if a is None:
        return b
    if b is None:
        return a
    return a + sep + b


def fit(item):
    if item.get("captionRaw") is not None:
        raw = item["captionRaw"]
        return cut(raw, 140) if units(raw) >= 141 else raw
    body = join(item.get("title"), item.get("caption"), " ")
    signature = item.get("signature") or item.get("configured")
    link = item.get("sourceURL") or None
    reserved = (units(signature) if signature is not None else 0) + (12 + units(" ") if link else 0)
    if reserved:
        reserved += units(" ")
    if body is not None and reserved <= 140 and units(body) > 140 - reserved:
        body = cut(body, 140 - reserved)
    return join(body, join(signature, link, " "), " ")


def quote(text):
    return urllib.parse.quote(text, safe="")


def sign(request):
    stored = {}
    oauth = [("oauth_consumer_key", request.get("consumerKey")), ("client_id", request.get("consumerKey")),
             ("client_secret", request.get("consumerSecret")), ("oauth_nonce", request["nonce"]),
             ("oauth_timestamp", request["timestamp"]), ("oauth_version", "1.0"),
             ("oauth_signature_method", "HMAC-SHA1"), ("oauth_token", request.get("accessToken")),
             ("access_token", request.get("accessToken"))]
    for key, value in oauth:
        if value is None:
            break
        stored[key] = value
    for key, value in request["parameters"]:
        stored[quote(key)] = quote(value)
    joined = "&".join(quote(k) + "=" + stored[k] for k in sorted(stored))
    url = urllib.parse.urlsplit(request["url"])
    base = "%s&%s%%3A%%2F%%2F%s%s&%s" % (request["method"], url.scheme.lower(), quote(url.hostname.lower()),
                                          quote(urllib.parse.unquote(url.path)), quote(joined))
    key = (request.get("consumerSecret", "") + "&" + request.get("tokenSecret", "")).encode()
    digest = hmac.new(key, base.encode(), hashlib.sha1).digest()
    return {"base": base, "signature": base64.b64encode(digest).decode()}


command = sys.argv[1]
if command == "fit":
    with open(sys.argv[2], "rb") as f:
        print(json.dumps([fit(item) for item in plistlib.load(f)]))
elif command == "sign":
    with open(sys.argv[2], "rb") as f:
        print(json.dumps(sign(plistlib.load(f))))
elif command == "quote":
    print(json.dumps([quote(line) for line in sys.stdin.read().split("\n")]))
