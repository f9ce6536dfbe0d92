#!/usr/bin/python3
"""The analytics collector stand-in of tests/Analytics/collector.py, every request answered with a
200, started as the tests start their servers: analytics_collector.py PORT LOG."""
import os
import runpy
import sys

port, log = sys.argv[1], sys.argv[2]
sys.argv = ["collector.py", "--port", port, "--log", log, "--script", "ok"]
here = os.path.dirname(os.path.abspath(__file__))
runpy.run_path(os.path.join(here, "..", "..", "Analytics", "collector.py"), run_name="__main__")
