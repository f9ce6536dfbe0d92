"""The source check of file opens (scripts/check-opens), run over a small tree of its own: what it
reports and what it lets pass."""

import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
sys.path.insert(0, SCRIPTS)

loader = importlib.machinery.SourceFileLoader("check_opens", os.path.join(SCRIPTS, "check-opens"))
spec = importlib.util.spec_from_loader("check_opens", loader)
check_opens = importlib.util.module_from_spec(spec)
loader.exec_module(check_opens)


class CheckOpens(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.TemporaryDirectory()
        self.addCleanup(self.root.cleanup)

    def write(self, relative, text):
        path = os.path.join(self.root.name, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)

    def offences(self, reviewed):
        return check_opens.offences(root=self.root.name, reviewed=reviewed, tops=["lib"])

    def test_reports_every_kind_of_open_outside_the_reviewed_lines(self):
        self.write("lib/Reader.cpp", "\n".join([
            'int fd = ::open(path.c_str(), O_RDONLY);',
            'FILE* f = std::fopen(path.c_str(), "rb");',
            'FILE* g = fopen(name, "w");',
            'std::ifstream in(path);',
            'std::ofstream out(path);',
            'sqlite3_open_v2(path.c_str(), &db, flags, nullptr);',
            'int t = ::mkostemp(name.data(), O_CLOEXEC);',
            'DIR* d = ::opendir(path.c_str());',
        ]) + "\n")
        self.assertEqual([line.split(":")[1] for line in self.offences({})], [str(n) for n in range(1, 9)])

    def test_names_of_other_things_and_comments_pass(self):
        self.write("lib/Other.cpp", "\n".join([
            "bool HTTPReadStream::open()",
            "stream->open();",
            "auto c = Connection::open(host, port);",
            "open('[');",
            "// int fd = ::open(path.c_str(), O_RDONLY);",
            "auto data = files.contentsOfRegularFileAtPath(path, bound);",
        ]) + "\n")
        self.assertEqual(self.offences({}), [])

    def test_a_reviewed_line_passes_and_a_new_open_beside_it_does_not(self):
        self.write("lib/Store.cpp", "\n".join([
            "sqlite3_open_v2(m_path.c_str(), &db, flags, nullptr);",
            "int fd = ::open(m_path.c_str(), O_RDWR);",
        ]) + "\n")
        found = self.offences({"lib/Store.cpp": {"sqlite3_open_v2(": "SQLite's own files"}})
        self.assertEqual(found, ["lib/Store.cpp:2: int fd = ::open(m_path.c_str(), O_RDWR);"])

    def test_the_product_passes_as_it_is(self):
        self.assertEqual(check_opens.offences(), [])


if __name__ == "__main__":
    unittest.main()
