"""The reminders a store should get, worked out from the classes' actual dates.

Reads a JSON case on stdin (clock, zone, settings, exams, class times) and prints one line per
expected note, sorted, "fire|badge|repeat|body", then "icon|<badge or none>". The class dates are
found by walking the calendar day by day and keeping the days a class really takes place, then
sorting all of them once; no week-status arithmetic.
"""
import datetime
import json
import re
import sys
from zoneinfo import ZoneInfo

case = json.load(sys.stdin)
zone = ZoneInfo(case["zone"])
now = case["now"]
settings = case["settings"]
BUDGET = 64

strings = {}
with open(case["strings"], encoding="utf-8") as f:
    for key, value in re.findall(r'"(\w+)"\s*=\s*"((?:[^"\\]|\\.)*)";', f.read()):
        strings[key] = value.replace("%@", "%s")


def L(key):
    return strings.get(key, key)


def local(epoch):
    return datetime.datetime.fromtimestamp(epoch, zone)


def midnight(day):
    return datetime.datetime(day.year, day.month, day.day, tzinfo=zone).timestamp()


today = local(now).date()
notes = []
icon = None


def alert(fire, body, repeat=0):
    notes.append((round(fire), 0, repeat, body))


def badge(fire, count):
    notes.append((round(fire), count, 0, None))


# Exams.
exams = case["exams"]
for exam in exams:
    exam["days"] = (local(exam["date"]).date() - today).days
if settings["examNotes"]:
    lead = settings["examLead"]
    hours = int(lead / 3600)
    minutes = int((lead - 3600 * hours) / 60)
    hour_text = L("NotificationAlertHour") % hours if hours >= 1 else ""
    minute_text = L("NotificationAlertMinute") % minutes if minutes >= 1 else ""
    ahead = L("NotificationAlertTimesAfter") % (hour_text, minute_text) if hours >= 1 or minutes >= 1 else ""
    for exam in exams:
        if exam["days"] < 1:
            continue
        eve = midnight(local(exam["date"]).date()) - 86400 + settings["summary"]
        if eve > now:
            alert(eve, L("NotificationAlertTomorrow") % exam["name"])
        if exam["date"] - lead > now:
            alert(exam["date"] - lead, L("NotificationAlertExam") % (exam["name"], ahead))
if settings["badge"] == 1:
    ordered = sorted(exams, key=lambda e: (now - e["date"] >= 7200, abs(e["days"]), e["date"]))
    pinned = [e for e in ordered if e["topMost"]]
    top = None
    if pinned:
        top = pinned[0]
    elif settings["automaticTopExam"] and exams:
        top = ordered[0]
    if top and top["days"] >= 1:
        for i in range(min(top["days"], 30)):
            badge(midnight(today + datetime.timedelta(days=i)), top["days"] - i)
        icon = top["days"]

# Classes: every day from today on on which a class takes place.
HORIZON = 800
occurrences = []
finite = True
for entry in case["classes"]:
    start = local(entry["start"]).date() if entry["start"] is not None else None
    end = local(entry["end"]).date() if entry["end"] is not None else None
    cycle = entry["repeat"] + 1 if start is not None else 1
    if end is None:
        finite = False
    begin_h, begin_m = map(int, entry["begin"].split(":"))
    for k in range(HORIZON):
        day = today + datetime.timedelta(days=k)
        if day.isoweekday() % 7 != entry["weekday"]:
            continue
        if end is not None and day > end:
            break
        if start is not None:
            if day < start:
                continue
            start_monday = start - datetime.timedelta(days=start.weekday())
            weeks = (day - start_monday).days // 7
            if weeks % cycle:
                continue
        when = datetime.datetime(day.year, day.month, day.day, begin_h, begin_m, tzinfo=zone).timestamp()
        occurrences.append((when, begin_h * 60 + begin_m, entry["timeID"], day, entry))
occurrences.sort(key=lambda o: (o[0], o[1], o[2]))

group, group_day = [], None
weekly = set()


def flush():
    global icon
    if group_day > today:
        body = L("NotificationDailyClasses") + "".join(
            "\n%s %s - %s" % (e["course"], e["begin"], e["endAt"]) for e in group)
        fire = midnight(group_day) - 86400 + settings["summary"]
        if settings["classNotes"] and fire > now:
            alert(fire, body)
    if settings["badge"] == 2:
        if group_day != today:
            badge(midnight(group_day), len(group))
        else:
            icon = len(group)


if (settings["classNotes"] or settings["badge"] == 2) and len(notes) < BUDGET:
    ran_out = True
    for when, _, time_id, day, entry in occurrences:
        if group and group_day < day:
            flush()
            group = []
        group.append(entry)
        group_day = day
        if settings["classNotes"] and entry["alert"] and when > now and time_id not in weekly:
            body = entry["course"] + ("\n" + entry["note"] if entry["note"] else "")
            repeat = 0
            if entry["start"] is None and entry["end"] is None:
                repeat = 256
                weekly.add(time_id)
            alert(when - settings["classLead"], body, repeat)
        if len(notes) >= BUDGET:
            ran_out = False
            break
    if ran_out:
        assert finite, "the horizon is too short for this case"
        if group:
            flush()

for fire, count, repeat, body in sorted(notes, key=lambda n: (n[0], n[1], n[2], n[3] or "")):
    print("%d|%d|%d|%s" % (fire, count, repeat, (body or "").replace("\n", "\\n")))
print("icon|%s" % ("none" if icon is None else icon))
