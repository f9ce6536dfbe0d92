# Writes keyed archives of timetable data, as another device would send them, into the folder given
# as the first argument: a good timetable, a course, an exam, and archives that each carry one value
# outside the model's domain.
import math
import os
import plistlib
import sys
from plistlib import UID


class Archive:
    def __init__(self):
        self.objects = ["$null"]
        self.classes = {}

    def add(self, value):
        self.objects.append(value)
        return UID(len(self.objects) - 1)

    def klass(self, name, chain):
        if name not in self.classes:
            self.classes[name] = self.add({"$classname": name, "$classes": chain})
        return self.classes[name]

    def date(self, seconds):
        return self.add({"$class": self.klass("NSDate", ["NSDate", "NSObject"]), "NS.time": seconds})

    def set(self, members):
        return self.add({"$class": self.klass("NSSet", ["NSSet", "NSObject"]), "NS.objects": members})

    def entity(self, name, fields):
        record = {"$class": self.klass(name, [name, "NSManagedObject", "NSObject"])}
        record.update(fields)
        return self.add(record)

    def dump(self, root):
        return plistlib.dumps({"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": root},
                               "$objects": self.objects}, fmt=plistlib.FMT_BINARY)


MONDAY_0800 = 28800.0  # 2001-01-01 08:00 UTC, a time of day on the base day
SEMESTER_START = 794016000.0  # 2026-03-01
SEMESTER_END = 804556800.0  # 2026-07-01


def class_time(archive, time_id, weekday, begin, end, overrides):
    fields = {
        "ClassTimeBeginAt": archive.date(begin),
        "ClassTimeDayOfWeek": archive.add(weekday),
        "ClassTimeEndAt": archive.date(end),
        "ClassTimeTimeID": archive.add(time_id),
        "ClassTimeStatus": 3,
        "ClassTimeStatusValid": True,
    }
    fields.update(overrides.get("time", {})(archive) if "time" in overrides else {})
    return archive.entity("ClassTime", fields)


def course_class(archive, class_id, time, repeat, overrides):
    fields = {
        "CourseClassClassID": archive.add(class_id),
        "CourseClassStartDate": archive.date(SEMESTER_START),
        "CourseClassEndDate": archive.date(SEMESTER_END),
        "CourseClassNote": archive.add("Room " + class_id),
        "CourseClassWeeklyRepeat": archive.add(repeat),
        "CourseClassTime": time,
    }
    fields.update(overrides.get("class", {})(archive) if "class" in overrides else {})
    return archive.entity("CourseClass", fields)


def course(archive, course_id, name, classes, overrides):
    fields = {
        "CourseColor": archive.add(3),
        "CourseCourseID": archive.add(course_id),
        "CourseName": archive.add(name),
        "CourseShouldAlert": archive.add(True),
        "CourseCourseClasses": archive.set(classes),
        "CourseColorInfo": archive.add("0xEF885A64:0xE44C3764:0xffffff64:0x00000010"),
        "CourseCreateAt": archive.date(SEMESTER_START - 86400),
        "CourseLastModified": archive.date(SEMESTER_START - 3600),
        "CourseCurrentColor": archive.add("0xEF885A64:0xE44C3764:0xffffff64:0x00000010"),
    }
    fields.update(overrides.get("course", {})(archive) if "course" in overrides else {})
    return archive.entity("Course", fields)


def timetable(overrides=None):
    overrides = overrides or {}
    archive = Archive()
    calculus = course(archive, "course-calculus", "Calculus", [
        course_class(archive, "class-calculus-1",
                     class_time(archive, "time-calculus-1", 1, MONDAY_0800, MONDAY_0800 + 6000, overrides), 1, overrides),
    ], overrides)
    physics = course(archive, "course-physics", "Physics", [
        course_class(archive, "class-physics-1", class_time(archive, "time-physics-1", 2, 36000.0, 41400.0, {}), 0, {}),
        course_class(archive, "class-physics-2", class_time(archive, "time-physics-2", 4, 50400.0, 55800.0, {}), 0, {}),
    ], {})
    root = archive.entity("Veltrane", {
        "VeltraneCreatedAt": archive.date(SEMESTER_START - 86400 * 7),
        "VeltraneLastModified": archive.date(SEMESTER_START - 86400 * 2),
        "VeltraneTableName": archive.add("Spring 2026"),
        "VeltraneTableID": archive.add("table-from-elsewhere"),
        "VeltraneDisplayOrder": archive.add(4),
        "VeltraneCourses": archive.set([calculus, physics]),
    })
    return archive.dump(root)


def exam(overrides=None):
    archive = Archive()
    fields = {
        "ExamDate": archive.date(SEMESTER_END - 86400 * 5),
        "ExamCreatedAt": archive.date(SEMESTER_START),
        "ExamLastModified": archive.date(SEMESTER_START),
        "ExamExamID": archive.add("exam-linear-algebra"),
        "ExamTopMost": archive.add(True),
        "ExamName": archive.add("Linear algebra"),
        "ExamPlace": archive.add("Hall B"),
        "ExamColorInfo": archive.add("0x56B7EC64:0x327CDE64"),
        "ExamCountDown": 12,
        "ExamAbsoluteCountDown": 12,
        "ExamIsOverdue": False,
        "ExamCurrentColor": archive.add("0x56B7EC64:0x327CDE64"),
    }
    fields.update((overrides or (lambda a: {}))(archive))
    return archive.dump(archive.entity("Exam", fields))


def write(name, data):
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(data)


write("timetable.archive", timetable())
write("exam.archive", exam())

hostile = {
    "weekday-7": {"time": lambda a: {"ClassTimeDayOfWeek": a.add(7)}},
    "weekday-negative": {"time": lambda a: {"ClassTimeDayOfWeek": a.add(-1)}},
    "weekday-fraction": {"time": lambda a: {"ClassTimeDayOfWeek": a.add(2.5)}},
    "weekday-text": {"time": lambda a: {"ClassTimeDayOfWeek": a.add("2")}},
    "repeat-negative": {"class": lambda a: {"CourseClassWeeklyRepeat": a.add(-1)}},
    "repeat-absurd": {"class": lambda a: {"CourseClassWeeklyRepeat": a.add(10 ** 9)}},
    "repeat-huge": {"class": lambda a: {"CourseClassWeeklyRepeat": a.add(2 ** 63 - 1)}},
    "repeat-nan": {"class": lambda a: {"CourseClassWeeklyRepeat": a.add(math.nan)}},
    "start-nan": {"class": lambda a: {"CourseClassStartDate": a.date(math.nan)}},
    "end-infinite": {"class": lambda a: {"CourseClassEndDate": a.date(math.inf)}},
    "begin-negative-infinite": {"time": lambda a: {"ClassTimeBeginAt": a.date(-math.inf)}},
    "created-absurd": {"course": lambda a: {"CourseCreateAt": a.date(1e300)}},
    "color-one-part": {"course": lambda a: {"CourseColorInfo": a.add("0xEF885A64")}},
    "color-five-parts": {"course": lambda a: {"CourseColorInfo": a.add(":".join(["0xEF885A64"] * 5))}},
    "color-not-hex": {"course": lambda a: {"CourseColorInfo": a.add("0xEF885A6G:0xE44C3764")}},
    "color-short": {"course": lambda a: {"CourseColorInfo": a.add("0xEF885A:0xE44C3764")}},
    "color-no-prefix": {"course": lambda a: {"CourseCurrentColor": a.add("EF885A64:0xE44C3764")}},
    "color-empty": {"course": lambda a: {"CourseColorInfo": a.add("")}},
    "color-trailing-colon": {"course": lambda a: {"CourseColorInfo": a.add("0xEF885A64:0xE44C3764:")}},
    "status-below-minus-one": {"time": lambda a: {"ClassTimeStatus": -7}},
}
for name, overrides in hostile.items():
    write("bad-" + name + ".archive", timetable(overrides))
write("bad-exam-date-nan.archive", exam(lambda a: {"ExamDate": a.date(math.nan)}))
write("bad-exam-color.archive", exam(lambda a: {"ExamColorInfo": a.add("0x56B7EC64")}))
print(len(hostile) + 2)
