"""The split of disasm_engine.py in the golden test: only the tables between
the head asset and the other assets are compared with a stored copy, so the
split has to catch any text around them that differs from the assets."""

import os
import shutil
import tempfile
import unittest

import golden


class SplitEngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Three assets as the engine embeds them: one with CR LF line ends,
        # one without a final line end; b.py sorts after a.py.
        cls.assets = tempfile.mkdtemp(prefix="ostrix_golden_assets_")
        for name, data in (("head.py", b"#!/usr/bin/env python3\r\nimport sys\r\n\r\n"),
                           ("b.py", b"def b():\n    return 2"),
                           ("a.py", b"def a():\n    return 1\n"),
                           ("notes.txt", b"not an asset\n")):
            with open(os.path.join(cls.assets, name), "wb") as f:
                f.write(data)
        cls.frame = golden.engine_frame(cls.assets)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.assets, ignore_errors=True)

    def test_frame_follows_the_writer(self):
        self.assertEqual(self.frame, ("#!/usr/bin/env python3\nimport sys\n\n",
                                      "def a():\n    return 1\ndef b():\n    return 2\n"))

    def test_split(self):
        head, tail = self.frame
        tables = "OPCODE_TABLE = {\n}\n\nMAIN_FUNC_ADDR = -1\n\n"
        cases = [
            # name, text, tables returned, number of problems
            ("framed", head + tables + tail, tables, 0),
            ("no tables", head + tail, "", 0),
            ("stale asset after the tables", head + tables + tail.replace("return 2", "return 3"),
             tables + tail.replace("return 2", "return 3"), 1),
            ("assets out of order", head + tables + "def b():\n    return 2\ndef a():\n    return 1\n",
             tables + "def b():\n    return 2\ndef a():\n    return 1\n", 1),
            ("other head", "#!/bin/python3\nimport sys\n\n" + tables + tail,
             "#!/bin/python3\nimport sys\n\n" + tables, 1),
            ("head missing", tail, "", 1),
        ]
        for name, text, want_tables, want_problems in cases:
            with self.subTest(name):
                got_tables, problems = golden.split_engine(text, self.frame)
                self.assertEqual(len(problems), want_problems, problems)
                self.assertEqual(got_tables, want_tables)
                for problem in problems:
                    self.assertIn("disasm_engine.py does not hold the", problem)


if __name__ == "__main__":
    unittest.main()
