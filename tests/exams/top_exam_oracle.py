"""The exams list's order, top exam and tab badge for one case, computed with zoneinfo.

Reads {"zone", "now", "automatic", "badgeOn", "lastBadge", "exams": [{"name", "date", "topMost"}]}
(times in UNIX seconds) and prints the lines the test compares."""
import datetime
import json
import sys
from zoneinfo import ZoneInfo

case = json.load(sys.stdin)
zone = ZoneInfo(case["zone"])
now = case["now"]


def day(t):
    return datetime.datetime.fromtimestamp(t, zone).date()


def count_down(exam):
    return (day(exam["date"]) - day(now)).days


def key(exam):
    return (now - exam["date"] >= 7200, abs(count_down(exam)), exam["date"])


exams = sorted(case["exams"], key=key)
pinned = [e for e in exams if e["topMost"]]
top = pinned[0] if pinned else (exams[0] if case["automatic"] and exams else None)
n = count_down(top) if top else 0

last = case["lastBadge"]
badge = "none"
last_state = "kept" if last is not None else "absent"
if not case["badgeOn"] or n == 0:
    last_state = "absent"
    last = None
if case["badgeOn"] and (last is None or day(last) != day(now)) and n >= 1:
    badge = str(n)
    last_state = "now"

print("order: " + ",".join(e["name"] for e in exams))
print("top: " + (top["name"] if top else "-"))
print("N: %d" % n)
print("badge: " + badge)
print("last: " + last_state)
