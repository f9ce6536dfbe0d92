"""The goals checker of scripts/bench-compare: reading goals files, pairing runs into ratios,
choosing the cases to run and deciding pass or fail, without running any benchmark."""

import json
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)

import benchgoals  # noqa: E402


def run(name, real_time, unit="ns"):
    return {"name": name, "run_name": name, "run_type": "iteration", "real_time": real_time, "time_unit": unit}


def aggregate(name, kind, real_time, unit="ns"):
    return {"name": f"{name}_{kind}", "run_name": name, "run_type": "aggregate", "aggregate_name": kind,
            "real_time": real_time, "time_unit": unit}


class ParseGoals(unittest.TestCase):
    def test_reads_goals_comments_and_reasons(self):
        goals = benchgoals.parse_goals(
            "# goals of the speed work\n"
            "\n"
            "json/*/rapidjson   1.0   # all three corpora\n"
            "  regex/split-space/uregex 1.2\n"
            "reminders/build/raw/1000\t2 #\n")
        self.assertEqual(
            [(g.pattern, g.limit, g.why, g.line) for g in goals],
            [("json/*/rapidjson", 1.0, "all three corpora", 3), ("regex/split-space/uregex", 1.2, "", 4),
             ("reminders/build/raw/1000", 2.0, "", 5)])

    def test_rejects_bad_lines_naming_them(self):
        cases = [
            ("json/twitter/rapidjson\n", "line 1"),
            ("# fine\njson/twitter/rapidjson 1.0 2.0\n", "line 2"),
            ("json/twitter/rapidjson one\n", "not a number"),
            ("json/twitter/rapidjson 0\n", "positive"),
            ("json/twitter/rapidjson -1\n", "positive"),
            ("json/twitter/rapidjson nan\n", "positive"),
            ("json/twitter/rapidjson inf\n", "positive"),
            ("json/rapidjson 1.0\n", "not a ratio name"),
            ("a/b/c 1.0\n\na/b/c 2.0\n", "line 3: a/b/c has a goal already on line 1"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(benchgoals.GoalsError) as caught:
                    benchgoals.parse_goals(text)
                self.assertIn(message, str(caught.exception))


class PairRatios(unittest.TestCase):
    def test_pairs_ours_with_each_peer_of_the_same_workload_and_arguments(self):
        times = benchgoals.case_times([
            run("json/twitter/ours", 300), run("json/twitter/rapidjson", 200), run("json/twitter/nlohmann", 600),
            run("reminders/build/ours/100", 50), run("reminders/build/raw/100", 10),
            run("reminders/build/raw/1000", 80),  # no ours case of that size
            run("plist/unarchive/libplist", 5),  # no ours case at all
            run("json/canada/ours", 1),  # no peer
        ], use_medians=False)
        self.assertEqual(dict(benchgoals.pair_ratios(times)), {
            "json/twitter/rapidjson": 1.5, "json/twitter/nlohmann": 0.5, "reminders/build/raw/100": 5.0})

    def test_medians_of_repeated_runs_and_time_units(self):
        entries = [
            aggregate("http/keepalive/ours", "mean", 9.0, "ms"), aggregate("http/keepalive/ours", "median", 2.0, "ms"),
            aggregate("http/keepalive/ours", "stddev", 5.0, "ms"),
            aggregate("http/keepalive/curl", "median", 4000.0, "us"),
            run("http/keepalive/curl", 1.0, "s"),  # a single run is not the median
        ]
        self.assertEqual(benchgoals.pair_ratios(benchgoals.case_times(entries, use_medians=True)),
                         [("http/keepalive/curl", 0.5)])
        # Without repetitions the single runs count and the aggregates do not.
        single = [run("a/b/ours", 1.0, "ms"), run("a/b/peer", 2.0, "s"), aggregate("a/b/peer", "median", 1.0, "ms")]
        self.assertEqual(benchgoals.pair_ratios(benchgoals.case_times(single, use_medians=False)),
                         [("a/b/peer", 0.0005)])

    def test_a_peer_that_took_no_time_gives_an_infinite_ratio(self):
        ratios = benchgoals.pair_ratios({"a/b/ours": 5.0, "a/b/peer": 0.0})
        self.assertEqual(ratios, [("a/b/peer", math.inf)])


class AcrossProcesses(unittest.TestCase):
    def test_each_process_pairs_its_own_medians_or_single_runs(self):
        repeated = [aggregate("a/b/ours", "median", 3.0), aggregate("a/b/peer", "median", 2.0),
                    aggregate("a/b/ours", "mean", 30.0), aggregate("a/b/peer", "mean", 1.0)]
        self.assertEqual(benchgoals.process_ratios(repeated), [("a/b/peer", 1.5)])
        self.assertEqual(benchgoals.process_ratios([run("a/b/ours", 3.0), run("a/b/peer", 6.0)]), [("a/b/peer", 0.5)])

    def test_the_median_over_processes_is_taken_of_their_ratios(self):
        processes = [
            [("a/b/peer", 1.0), ("c/d/peer", 2.0)],
            # One process whose peer ran slow for its whole life moves the median no further than
            # the next process's ratio.
            [("a/b/peer", 0.4), ("c/d/peer", 2.2)],
            [("a/b/peer", 1.1)],  # a process whose binary gave no c/d case
            [("a/b/peer", 1.2), ("c/d/peer", 9.0)],
        ]
        self.assertEqual(benchgoals.median_ratios(processes),
                         [("a/b/peer", 1.05, (1.0, 0.4, 1.1, 1.2)), ("c/d/peer", 2.2, (2.0, 2.2, 9.0))])
        self.assertEqual(benchgoals.median_ratios([]), [])


class Check(unittest.TestCase):
    RATIOS = [("json/twitter/rapidjson", 0.57), ("json/canada/rapidjson", 0.94), ("json/citm/rapidjson", 1.13),
              ("regex/split-space/uregex", 1.2), ("app/launch/alone", math.inf)]

    def verdicts(self, goals_text):
        return [(v.goal.pattern, v.name, v.passed)
                for v in benchgoals.check(benchgoals.parse_goals(goals_text), self.RATIOS)]

    def test_decisions(self):
        cases = [
            # A glob holds every ratio it matches; one miss fails only that ratio.
            ("json/*/rapidjson 1.0", [("json/*/rapidjson", "json/twitter/rapidjson", True),
                                      ("json/*/rapidjson", "json/canada/rapidjson", True),
                                      ("json/*/rapidjson", "json/citm/rapidjson", False)]),
            # The goal is the largest ratio allowed: equal passes.
            ("regex/split-space/uregex 1.2", [("regex/split-space/uregex", "regex/split-space/uregex", True)]),
            ("regex/split-space/uregex 1.19", [("regex/split-space/uregex", "regex/split-space/uregex", False)]),
            # A goal that no ratio answers fails rather than passing unmeasured.
            ("json/*/simdjson 2.0", [("json/*/simdjson", "", False)]),
            ("app/launch/alone 100", [("app/launch/alone", "app/launch/alone", False)]),
            # A glob matches whole names only.
            ("json/twitter/rapid 9", [("json/twitter/rapid", "", False)]),
        ]
        for goals, expected in cases:
            with self.subTest(goals=goals):
                self.assertEqual(self.verdicts(goals), expected)

    def test_descriptions_name_ratio_value_and_goal(self):
        goals = benchgoals.parse_goals("json/*/rapidjson 1.0\nx/y/z 3\n")
        lines = [benchgoals.describe(v) for v in benchgoals.check(goals, self.RATIOS)]
        self.assertIn("pass json/twitter/rapidjson: 0.570 (goal <= 1)", lines)
        self.assertIn("FAIL json/citm/rapidjson: 1.130 (goal <= 1)", lines)
        self.assertIn("FAIL x/y/z: no benchmark gives this ratio (goal <= 3, line 2)", lines)
        # A median over processes shows the ratio of each.
        median = benchgoals.check(goals, [("json/citm/rapidjson", 0.9, (0.8, 0.9, 1.4))])
        self.assertEqual(benchgoals.describe(median[0]),
                         "pass json/citm/rapidjson: 0.900 (goal <= 1), median of 3 processes: 0.800 0.900 1.400")


class Filter(unittest.TestCase):
    def test_selects_the_cases_the_goals_need(self):
        goals = benchgoals.parse_goals("json/*/simdjson 2\nreminders/build/raw/1000 2\nhttp/concurrent_4/curl.multi 1\n")
        pattern = re.compile(benchgoals.benchmark_filter(goals))
        wanted = ["json/twitter/simdjson", "json/twitter/ours", "json/canada/ours", "reminders/build/raw/1000",
                  "reminders/build/ours/1000", "http/concurrent_4/curl.multi", "http/concurrent_4/ours"]
        unwanted = ["json/twitter/rapidjson", "reminders/build/raw/100", "reminders/fire/ours",
                    "http/concurrent_4/curlxmulti", "plist/unarchive/ours"]
        for name in wanted:
            self.assertTrue(pattern.search(name), name)
        for name in unwanted:
            self.assertFalse(pattern.search(name), name)

    def test_runs_everything_without_goals_or_with_a_bracket_glob(self):
        self.assertEqual(benchgoals.benchmark_filter([]), ".")
        self.assertEqual(benchgoals.benchmark_filter(benchgoals.parse_goals("a/[bc]/d 1\n")), ".")


class CommandLine(unittest.TestCase):
    def invoke(self, *args):
        return subprocess.run([sys.executable, os.path.join(SCRIPTS, "benchgoals.py"), *args],
                              capture_output=True, text=True)

    def test_check_exits_one_on_a_miss_and_zero_when_all_meet_their_goals(self):
        with tempfile.TemporaryDirectory() as folder:
            result = os.path.join(folder, "result.json_bench")
            with open(result, "w") as f:
                json.dump({"benchmarks": [aggregate("json/citm/ours", "median", 113.0),
                                          aggregate("json/citm/rapidjson", "median", 100.0)]}, f)
            empty = os.path.join(folder, "result.other_bench")
            open(empty, "w").close()
            goals = os.path.join(folder, "goals")
            for limit, code, state in [("1.0", 1, "FAIL"), ("1.2", 0, "pass")]:
                with self.subTest(limit=limit):
                    with open(goals, "w") as f:
                        f.write(f"json/citm/rapidjson {limit}\n")
                    done = self.invoke("check", goals, result, empty)
                    self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                    self.assertIn(f"{state} json/citm/rapidjson: 1.130", done.stdout)

    def test_check_holds_the_median_of_the_processes_results(self):
        with tempfile.TemporaryDirectory() as folder:
            results = []
            for process, (ours, peer) in enumerate([(110.0, 100.0), (300.0, 100.0), (95.0, 100.0)]):
                results.append(os.path.join(folder, f"result.json_bench.{process + 1}"))
                with open(results[-1], "w") as f:
                    json.dump({"benchmarks": [run("json/citm/ours", ours), run("json/citm/rapidjson", peer)]}, f)
            goals = os.path.join(folder, "goals")
            with open(goals, "w") as f:
                f.write("json/citm/rapidjson 1.2\n")
            done = self.invoke("check", goals, *results)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertIn("pass json/citm/rapidjson: 1.100 (goal <= 1.2), median of 3 processes: 1.100 3.000 0.950",
                          done.stdout)

    def test_an_unreadable_goals_file_stops_before_any_run(self):
        with tempfile.TemporaryDirectory() as folder:
            goals = os.path.join(folder, "goals")
            with open(goals, "w") as f:
                f.write("json/citm/rapidjson fast\n")
            done = self.invoke("filter", goals)
            self.assertEqual(done.returncode, 2)
            self.assertIn("line 1", done.stderr)
            self.assertEqual(self.invoke("filter", os.path.join(folder, "missing")).returncode, 2)


if __name__ == "__main__":
    unittest.main()
