"""Reading Score.csv: records exactly as the program writes them, cut-off ends, bad input."""

import os
import unittest

from helpers import Folder, Refusals, limit_memory, record, run_of, sampled_run, text_of, time_limit
from cooperation.floats import share_text
from cooperation.scorefile import Records
from cooperation.text import quoted


class Reading(unittest.TestCase, Refusals):
    def test_each_bad_file_gets_one_line_naming_what_is_wrong_and_status_one(self):
        good = record(0, 512) + record(1, 500)
        cases = [
            # name, Score.csv's content (None: absent, "directory", or a /dev path to read instead), words
            ("missing", None, ["Score.csv not found", "in the folder it runs in", "says so when it cannot"]),
            ("a directory", "directory", ["Score.csv", "is a directory"]),
            ("empty", "", ["Score.csv is empty"]),
            ("endless zeros", "/dev/zero", ["/dev/zero, line 1", "longer than any record"]),
            ("endless noise", "/dev/urandom", ["/dev/urandom, line 1"]),
            ("a line longer than any record", good + "2;" + "0" * 200 + "\n", ["line 3", "longer than any record"]),
            ("a field missing", good + "2;0.5;512\n", ["line 3", "generation;share;cooperators;defectors"]),
            ("spaces around the share", "0; 0.519531 ;532;492\n", ["line 1", "share ' 0.519531 '"]),
            ("a plus sign", "+0;0.519531;532;492\n", ["line 1", "generation;share"]),
            ("a digit separator", good + "0_2;0.5;512;512\n", ["line 3", "generation;share"]),
            ("a leading zero", good + "02;0.5;512;512\n", ["line 3", "generation;share"]),
            ("a negative count", good + "2;0;-1;1025\n", ["line 3", "generation;share"]),
            ("windows line ends", "0;0.519531;532;492\r\n", ["line 1", "found '0;0.519531;532;492\\x0d'"]),
            ("a share with an exponent", "0;5.19531e-1;532;492\n", ["line 1", "share '5.19531e-1'", "(0.519531)"]),
            ("a share off by a little", "0;0.51953;532;492\n", ["line 1", "share '0.51953'"]),
            ("a share of other counts", good + "2;0.9;512;512\n", ["line 3", "share '0.9'", "512 cooperators"]),
            ("a share of the defectors", "0;0.480469;532;492\n", ["line 1", "share '0.480469'", "(0.519531)"]),
            ("a share that is not a number", good + "2;half;512;512\n", ["line 3", "share 'half'"]),
            ("counts off", record(0, 512) + "1;0.5;512;500\n", ["line 2", "population of 1024"]),
            ("no population", "0;0;0;0\n", ["line 1", "a population of no organisms"]),
            ("a first generation other than 0", record(1, 512), ["line 1", "expected generation 0, found '1'"]),
            ("a generation skipped", good + record(3, 490), ["line 3", "expected generation 2, found '3'"]),
            ("bytes that are not text", good.encode() + b"\xff\xfe\n", ["line 3", "not text"]),
            ("control characters", good + "2;0.5\x1b[31m;512;512\n", ["line 3", "'0.5\\x1b[31m'"]),
            ("only a cut-off record", "0;0.51", ["line 1", "cut off", "no whole record before it"]),
            # After the last whole record, only the beginning of the next one is a cut record.
            ("junk after the last record", good + "\x1a", ["line 3", "\\x1a", "not the beginning of one"]),
            ("bytes after the last record", good.encode() + b"~X\xa4", ["line 3", "not the beginning of one"]),
            ("a record of the wrong generation, cut", good + "1;0.510742;523;", ["line 3", "not the beginning"]),
            ("a cut record with a wrong count", good + "2;0.5;511", ["line 3", "not the beginning of one"]),
            ("words after the last record", good + "garbage", ["line 3", "'garbage'", "not the beginning"]),
        ]
        for name, content, words in cases:
            with self.subTest(name):
                folder = Folder(self)
                arguments = []
                if content == "directory":
                    os.mkdir(os.path.join(folder.path, "Score.csv"))
                elif isinstance(content, str) and content.startswith("/dev/"):
                    arguments = [content]
                elif content is not None:
                    folder.file("Score.csv", content)
                before = folder.listing()
                self.assertRefused(folder.main(*arguments), words, folder=folder, before=before)

    @time_limit(20)
    def test_endless_input_is_refused_in_bounded_memory(self):
        # Reading without a bound would fail here, not after gigabytes.
        folder = Folder(self)
        result = folder.run("/dev/zero", preexec_fn=limit_memory)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertIn("longer than any record", result.stderr.decode())

    @time_limit(20)
    def test_a_quoted_field_is_cut_short_after_forty_characters(self):
        cases = [("9" * 50, "'" + "9" * 40 + "'..."), ("9" * 40, "'" + "9" * 40 + "'"), ("9" * 41, "'" + "9" * 40 + "'...")]
        for share, shown in cases:
            with self.subTest(length=len(share)):
                message = Folder(self).main("-", stdin=f"0;{share};532;492\n".encode()).stderr.decode()
                self.assertIn(f"share {shown} is not", message)
                self.assertNotIn("9" * 41, message)
        self.assertEqual(quoted(b"2;0.5;512\n"), "'2;0.5;512'")

    def test_a_cut_off_last_line_is_left_out_and_the_rest_drawn(self):
        whole = sampled_run(100)
        # The beginnings of generation 100's record, as a full disk leaves them: 9 cooperators, and
        # the ends of the range, none and the whole population, whose shares are 0 and 1.
        for tail in ["1", "10", "100;", "100;0.00", "100;0.0087890", "100;0.00878906;", "100;0.00878906;9;101",
                     "100;1", "100;1;", "100;1;10", "100;1;1024;", "100;0;0;10"]:
            with self.subTest(tail=tail):
                folder = Folder(self)
                folder.file("Score.csv", whole + tail)
                result = folder.main()
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.messages,
                                 ["Visualize.py: Score.csv, line 101: cut off before its end, so it is left out;"
                                  " drawing the 100 whole records before it"])
                self.assertIn("Score.csv: 100 generations (0-99)", text_of(result))
                self.assertTrue(os.path.exists(folder.chart()))

    def test_a_last_record_without_its_line_end_is_whole(self):
        folder = Folder(self)
        folder.file("Score.csv", sampled_run(100).rstrip("\n"))
        result = folder.main()
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertIn("100 generations (0-99)", text_of(result))

    def test_shares_are_read_exactly_as_the_simulation_writes_them(self):
        # As the program prints the float count / population: six significant digits, ties to even,
        # an exponent below 0.0001; 5 of 999 as a float is 0.005005, not the double's 0.00500501.
        written = {(0, 1024): "0", (1, 1024): "0.000976562", (2, 1024): "0.00195312", (19, 1024): "0.0185547",
                   (512, 1024): "0.5", (532, 1024): "0.519531", (1023, 1024): "0.999023", (1024, 1024): "1",
                   (5, 999): "0.005005", (1, 4096): "0.000244141", (1, 16384): "6.10352e-05"}
        for (count, population), share in written.items():
            with self.subTest(count=count, population=population):
                self.assertEqual(share_text(count, population), share.encode())
                records = Records(population)
                line = f"7;{share};{count};{population - count}\n".encode()
                self.assertEqual(records.count(line, 7), count)
                self.assertEqual(records.count(line, 7), count, "accepted again once known")
                with self.assertRaises(ValueError):
                    records.count(line.replace(share.encode(), share.encode() + b"0"), 7)

    def test_the_population_is_the_files_own(self):
        for population, counts in [(4096, [2048, 2030, 2011]), (999, [500, 481, 470]), (19, [19, 0, 19])]:
            with self.subTest(population=population):
                folder = Folder(self)
                folder.file("Score.csv", run_of(counts, population))
                # The published model, whatever RENEWED is: it fits a population of 19.
                result = folder.main("--renewed", "19")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"3 generations (0-2) of {population} organisms", text_of(result))

    def test_standard_input_is_read_for_a_dash(self):
        folder = Folder(self)
        result = folder.main("-", stdin=sampled_run(60).encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("standard input: 60 generations", text_of(result))
        self.assertEqual(folder.listing(), ["stdin.svg"])


if __name__ == "__main__":
    unittest.main()
