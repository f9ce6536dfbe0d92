"""Exchange payloads written and read without the project's code: keyed archives built with
plistlib (as the platform's archiver lays them out, mutable variants included) and walked back.

  payloads.py author KIND OUT [VARIANT]   writes the plain archive of a root kind
  payloads.py walk IN                     prints what an archive holds
"""
import datetime
import math
import plistlib
import sys

REF = datetime.datetime(2001, 1, 1)
# 2026-03-02 08:00 UTC and friends, as seconds since 2001.
T0 = 794131200.0


class Archive:
    def __init__(self, compact=False):
        self.objects = ["$null"]
        self.classes = {}
        # A compact archive writes each equal number, text or date once and points at it from
        # everywhere, as an archiver that uniques its values does.
        self.compact = compact
        self.uniqued = {}

    def add(self, value):
        if self.compact and isinstance(value, (bool, int, float, str)):
            key = (type(value), value)
            if key not in self.uniqued:
                self.objects.append(value)
                self.uniqued[key] = plistlib.UID(len(self.objects) - 1)
            return self.uniqued[key]
        self.objects.append(value)
        uid = plistlib.UID(len(self.objects) - 1)
        # plistlib writes each reference object it meets as an object of its own unless it is the
        # same Python object: one per index writes every reference to an object once.
        return self.uniqued.setdefault(("uid", uid.data), uid) if self.compact else uid

    def reserve(self):
        return self.add(None)

    def put(self, uid, value):
        self.objects[uid.data] = value

    def cls(self, name, chain=None):
        if name not in self.classes:
            chain = chain or [name, "NSManagedObject", "NSObject"]
            self.classes[name] = self.add({"$classname": name, "$classes": chain})
        return self.classes[name]

    def date(self, seconds):
        if self.compact:
            key = ("date", seconds)
            if key not in self.uniqued:
                self.uniqued[key] = self.add({"NS.time": seconds, "$class": self.cls("NSDate", ["NSDate", "NSObject"])})
            return self.uniqued[key]
        return self.add({"NS.time": seconds, "$class": self.cls("NSDate", ["NSDate", "NSObject"])})

    def string(self, text, mutable=False):
        if mutable:
            return self.add({"NS.string": text, "$class": self.cls("NSMutableString", ["NSMutableString", "NSString", "NSObject"])})
        return self.add(text)

    def set(self, members, mutable=True):
        name = "NSMutableSet" if mutable else "NSSet"
        chain = ["NSMutableSet", "NSSet", "NSObject"] if mutable else ["NSSet", "NSObject"]
        return self.add({"NS.objects": list(members), "$class": self.cls(name, chain)})

    def array(self, members):
        return self.add({"NS.objects": list(members), "$class": self.cls("NSMutableArray", ["NSMutableArray", "NSArray", "NSObject"])})

    def data(self, root):
        return plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver", "$top": {"root": root},
                               "$objects": self.objects}, fmt=plistlib.FMT_BINARY)


def class_time(a, owner, n, day=2, overrides=None):
    uid = a.reserve()
    # A compact sender's classes fill the days of the week at the half hours of the day.
    slot = (n % 24, n // 24 % 7) if a.compact else (n, day)
    fields = {
        "ClassTimeBeginAt": a.date(8 * 3600 + 1800 * slot[0]), "ClassTimeDayOfWeek": a.add(slot[1]),
        "ClassTimeEndAt": a.date(9 * 3600 + 1800 * slot[0]), "ClassTimeTimeID": (overrides or {}).get("ClassTimeTimeID") or a.string("sender-time-%d" % n),
        "ClassTimeCourseClass": owner, "ClassTimeStatus": 1, "ClassTimeNextDueDate": a.date(T0 + 86400 * 3),
        "ClassTimeStatusValid": True, "$class": a.cls("ClassTime"),
    }
    fields.update(overrides or {})
    a.put(uid, fields)
    return uid


def course_class(a, course, n, variant):
    uid = a.reserve()
    time = class_time(a, uid, n, overrides=variant.get("time"))
    fields = {
        # What the variant names instead is not written as well.
        "CourseClassClassID": variant.get("class", {}).get("CourseClassClassID") or a.string("sender-class-%d" % n), "CourseClassEndDate": a.date(T0 + 86400 * 120),
        "CourseClassNote": variant.get("class", {}).get("CourseClassNote") or a.string("Room %d" % n + "." * variant.get("note-padding", 0), mutable=True), "CourseClassWeeklyRepeat": a.add(1),
        "CourseClassStartDate": a.date(T0), "CourseClassCourse": course, "CourseClassTime": time,
        "$class": a.cls("CourseClass"),
    }
    fields.update(variant.get("class", {}))
    a.put(uid, fields)
    return uid


def course(a, name, owner, n, variant, classes=2):
    uid = a.reserve()
    members = [course_class(a, uid, max(10, classes) * n + i, variant) for i in range(classes)]
    fields = {
        "CourseColor": a.add(3), "CourseCourseID": a.string("sender-course-%d" % n), "CourseName": a.string(name, mutable=True),
        "CourseNote": a.string("Note of " + name), "CourseShouldAlert": a.add(True), "CourseVeltrane": owner,
        "CourseCourseClasses": a.set(members), "CourseColorInfo": a.string("0xEF885A64:0xE44C3764:0xffffff64:0x00000010"),
        "CourseCreateAt": a.date(T0 - 86400), "CourseLastModified": a.date(T0 - 3600),
        "CourseCurrentColor": a.string("0xEF885A64:0xE44C3764:0xffffff64:0x00000010"), "$class": a.cls("Course"),
    }
    fields.update(variant.get("course", {}))
    a.put(uid, fields)
    return uid


def timetable(a, names, variant, classes=2):
    uid = a.reserve()
    courses = [course(a, name, uid, i, variant, classes) for i, name in enumerate(names)]
    a.put(uid, {
        "VeltraneCreatedAt": a.date(T0 - 86400 * 10), "VeltraneLastModified": a.date(T0),
        "VeltraneTableName": a.string("Spring term"), "VeltraneTableID": a.string("sender-table"),
        "VeltraneDisplayOrder": a.add(2), "VeltraneCourses": a.set(courses), "$class": a.cls("Veltrane"),
    })
    return uid, courses


def exam(a, variant):
    fields = {
        "ExamDate": a.date(T0 + 86400 * 20), "ExamCreatedAt": a.date(T0), "ExamLastModified": a.date(T0),
        "ExamExamID": a.string("sender-exam"), "ExamTopMost": a.add(True), "ExamName": a.string("Final"),
        "ExamPlace": a.string("Hall B"), "ExamColorInfo": a.string("0x56B7EC64:0x327CDE64:0xffffff64:0x00000010"),
        "ExamCountDown": 20, "ExamAbsoluteCountDown": 20, "ExamIsOverdue": False,
        "ExamCurrentColor": a.string("0x56B7EC64:0x327CDE64:0xffffff64:0x00000010"), "$class": a.cls("Exam"),
    }
    fields.update(variant.get("exam", {}))
    return a.add(fields)


def author(kind, variant_name):
    a = Archive(compact=variant_name.startswith("classes-"))
    variant = {}
    if variant_name == "weekday-out-of-range":
        variant = {"time": {"ClassTimeDayOfWeek": a.add(7)}}
    elif variant_name == "negative-repeat":
        variant = {"class": {"CourseClassWeeklyRepeat": a.add(-1)}}
    elif variant_name == "nan-date":
        variant = {"exam": {"ExamDate": a.date(math.nan)}}
    elif variant_name == "bad-colour":
        variant = {"course": {"CourseColorInfo": a.string("red")}}
    elif variant_name == "name-is-a-number":
        variant = {"course": {"CourseName": a.add(12)}}
    elif variant_name == "missing-time":
        variant = {"class": {"CourseClassTime": plistlib.UID(0)}}
    elif variant_name == "long-texts":
        # A name of a million characters (a 2-byte one among them, where a cut might fall inside it)
        # and long notes and places.
        name = ("Algebra \u00e9 " * 100000)[:1000000]
        note = "Note " * 60000
        variant = {"course": {"CourseName": a.string(name, mutable=True), "CourseNote": a.string(note)},
                   "class": {"CourseClassNote": a.string(note)},
                   "exam": {"ExamName": a.string(name), "ExamPlace": a.string(note)}}
    elif variant_name == "one-identifier":
        # Every course, class and time of the item names the same identifier of its kind.
        variant = {"course": {"CourseCourseID": a.add("sender-course")}, "class": {"CourseClassClassID": a.add("sender-class")},
                   "time": {"ClassTimeTimeID": a.add("sender-time")}}

    if variant_name.startswith("classes-"):
        # Classes as a compact sender writes them: one note for all, and no identifiers (the
        # receiver gives each its own).
        variant = {"class": {"CourseClassNote": a.string("Room 101", mutable=True), "CourseClassClassID": plistlib.UID(0)},
                   "time": {"ClassTimeTimeID": plistlib.UID(0)}}

    if kind == "timetable" and variant_name == "many-classes":
        # Ten thousand classes: fifty courses of two hundred each.
        root, courses = timetable(a, ["Course %d" % i for i in range(50)], variant, classes=200)
    elif kind == "timetable":
        root, courses = timetable(a, ["Algebra", "History"], variant)
        if variant_name == "exam-in-courses":
            a.objects[root.data]["VeltraneCourses"] = a.set([courses[0], exam(a, {})])
        if variant_name == "shared-class":
            # The second course claims the first course's first class as well.
            first = a.objects[a.objects[courses[0].data]["CourseCourseClasses"].data]["NS.objects"]
            a.objects[a.objects[courses[1].data]["CourseCourseClasses"].data]["NS.objects"].append(first[0])
        if variant_name == "shared-time":
            # The second class of the first course claims the first class's time.
            classes = a.objects[a.objects[courses[0].data]["CourseCourseClasses"].data]["NS.objects"]
            a.objects[classes[1].data]["CourseClassTime"] = a.objects[classes[0].data]["CourseClassTime"]
    elif kind == "courses":
        owner = plistlib.UID(0)
        members = [course(a, name, owner, i, variant) for i, name in enumerate(["Algebra", "History", "Art"])]
        if variant_name == "exam-in-array":
            members.append(exam(a, {}))
        if variant_name == "shared-class":
            first = a.objects[a.objects[members[0].data]["CourseCourseClasses"].data]["NS.objects"]
            a.objects[a.objects[members[2].data]["CourseCourseClasses"].data]["NS.objects"].append(first[0])
        if variant_name == "course-twice":
            members.append(members[0])
        root = a.array(members)
    elif kind == "course" and variant_name.startswith("classes-"):
        # One course of as many classes as the variant names ("classes-40000"), on a timetable of
        # its own as a sender's course is.
        table, courses = timetable(a, ["Algebra"], variant, classes=int(variant_name.split("-")[1]))
        root = courses[0]
    elif kind == "course" and variant_name == "most-classes":
        # A course of as many classes as a received item may bring, each with a long note, so that
        # its record comes near the messenger hand-over's bound (about 9 MB).
        variant = {"note-padding": 450}
        table, courses = timetable(a, ["Algebra"], variant, classes=10000)
        root = courses[0]
    elif kind == "course":
        # A course whose back-reference to its timetable is filled in, so the archive carries the whole
        # timetable along with it; an import must take only the course.
        table, courses = timetable(a, ["Algebra", "History"], variant)
        root = courses[0]
    elif kind == "exam":
        root = exam(a, variant)
    elif kind == "dictionary":
        root = a.add({"NS.keys": [a.string("a")], "NS.objects": [a.string("b")],
                      "$class": a.cls("NSDictionary", ["NSDictionary", "NSObject"])})
    elif kind == "string":
        root = a.string("just text")
    elif kind == "photo":
        root = a.add({"PhotoName": a.string("x"), "$class": a.cls("Photo")})
    else:
        raise SystemExit("unknown kind " + kind)
    if variant_name in ("class-is-its-own-time", "set-holds-itself", "class-many-times"):
        for index, obj in enumerate(a.objects):
            if isinstance(obj, dict) and "CourseClassTime" in obj and variant_name == "class-is-its-own-time":
                # A reference cycle: the class names itself where its time belongs.
                obj["CourseClassTime"] = plistlib.UID(index)
            if isinstance(obj, dict) and "CourseCourseClasses" in obj:
                members = a.objects[obj["CourseCourseClasses"].data]
                if variant_name == "set-holds-itself":
                    members["NS.objects"].append(obj["CourseCourseClasses"])
                if variant_name == "class-many-times":
                    # A huge count of members, all one class.
                    members["NS.objects"].extend([members["NS.objects"][0]] * 200000)
    if variant_name == "set-holds-a-time":
        # A class time where a course's classes belong.
        times = [i for i, o in enumerate(a.objects) if isinstance(o, dict) and "ClassTimeTimeID" in o]
        for obj in a.objects:
            if isinstance(obj, dict) and "CourseCourseClasses" in obj:
                obj["CourseCourseClasses"] = a.set([plistlib.UID(times[0])])
    return a.data(root)


def walk(data):
    archive = plistlib.loads(data)
    assert archive["$archiver"] == "NSKeyedArchiver" and archive["$version"] == 100000
    objects = archive["$objects"]
    assert objects[0] == "$null"

    def kind(value):
        if isinstance(value, plistlib.UID):
            if value.data == 0:
                return "nil"
            target = objects[value.data]
            if isinstance(target, dict) and "$class" in target:
                return objects[target["$class"].data]["$classname"]
            return type(target).__name__
        return type(value).__name__

    root = archive["$top"]["root"]
    print("root", kind(root))
    seen = set()
    lines = []
    for index, obj in enumerate(objects):
        if not isinstance(obj, dict) or "$class" not in obj:
            continue
        desc = objects[obj["$class"].data]
        name = desc["$classname"]
        if name in ("NSDate", "NSSet", "NSMutableSet", "NSArray", "NSMutableArray"):
            continue
        keys = [k for k in obj if k != "$class"]
        line = name + " " + " ".join("%s=%s" % (k, kind(obj[k])) for k in keys)
        line += " chain=" + ",".join(desc["$classes"])
        if line not in seen:
            seen.add(line)
            lines.append(line)
        if name == "Course":
            text = objects[obj["CourseName"].data]
            print("course-name", text["NS.string"] if isinstance(text, dict) else text)
    for line in lines:
        print(line)


if __name__ == "__main__":
    if sys.argv[1] == "author":
        with open(sys.argv[3], "wb") as f:
            f.write(author(sys.argv[2], sys.argv[4] if len(sys.argv) > 4 else ""))
    elif sys.argv[1] == "walk":
        with open(sys.argv[2], "rb") as f:
            walk(f.read())
