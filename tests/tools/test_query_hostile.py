"""kovalog query over a store holding every hostile text: each format reads
back byte for byte (JSON with NAME_base64 for a text that is not UTF-8, CSV
with the formula guard dropped), and the table stays one line a row, with
no control, bidirectional or separator character and no byte that is not
UTF-8; so do the lines kovalogd --foreground prints."""
import base64
import csv
import io
import json
import sqlite3
import unittest

from tools_fixture import (ToolTestCase, octet_counted, send_datagrams, send_stream,
                           wait_for_count)

HOSTILE = [
    b"/d/\xff\xfe", "/d/\ufffd\ufffd".encode(),      # not UTF-8, and what it would blur into
    b"\x1b[31mred\x1b[0m", b"csi \xc2\x9b31m", b"lone \x9b byte", b"nel \xc2\x85 here",
    "\u202eexe.txt".encode(), "\u2066iso\u2069".encode(), "\u061c alm".encode(),
    "\u200f rlm".encode(), "line\u2028sep".encode(), "para\u2029sep".encode(),
    b"a\nb", b"a\\nb", b"back\\slash", b"cr\rhere", b"del\x7f", b"bell\x07",
    b'=HYPERLINK("http://x.example/","y")', b"+1", b"-2+3", b"@SUM(1)", b"\rlead",
    b"'quoted", b'bob" luser="root', b"br]acket\\", "caf\u00e9 \U0001f4c1".encode(),
    b"\tlead",  # a tab: the record is ambiguous, the bytes still in raw
]


def sd_escaped(value):
    return value.replace(b"\\", b"\\\\").replace(b'"', b'\\"').replace(b"]", b"\\]")


def transfer(text):
    return b"<5>192.0.2.7\t" + text + b"\t" + text + b"\t1\t" + text + b"\t0"


def message(text):
    return (b'<14>1 2026-12-22T16:04:03+01:00 nas SmbGate 42 - [kovalog@32473 luser="' +
            sd_escaped(text) + b'" fname="' + sd_escaped(text) + b'"] ' + text)


def forbidden_in_table(character):
    c = ord(character)
    return (c < 0x20 or 0x7f <= c <= 0x9f or c in (0x061c, 0x200e, 0x200f) or
            0x2028 <= c <= 0x202e or 0x2066 <= c <= 0x2069)


class HostileTexts(ToolTestCase):
    def setUp(self):
        super().setUp()
        daemon = self.start_daemon(capture_stdout=True)
        send_datagrams(daemon.socket, [transfer(t) for t in HOSTILE])
        send_stream(daemon.syslog_socket, [octet_counted(message(t)) for t in HOSTILE])
        wait_for_count(daemon.db, "transfer_records", len(HOSTILE))
        wait_for_count(daemon.db, "syslog_messages", len(HOSTILE))
        self.assertEqual(daemon.stop(), 0)
        self.db = daemon.db
        self.printed = daemon.stdout_lines

    def stored(self, table):
        connection = sqlite3.connect(self.db)
        connection.text_factory = bytes
        connection.row_factory = sqlite3.Row
        try:
            return [dict(r) for r in connection.execute("SELECT * FROM %s ORDER BY id" % table)]
        finally:
            connection.close()

    def output(self, *arguments):
        return self.kovalog("query", "--db", self.db, *arguments, check=True).stdout

    def each_source(self):
        for source, table in (((), "transfer_records"), (("--syslog",), "syslog_messages")):
            with self.subTest(table=table):
                yield source, self.stored(table)

    def test_the_store_holds_the_hostile_bytes(self):
        rows = self.stored("transfer_records")
        self.assertEqual([r["raw"] for r in rows], [transfer(t) for t in HOSTILE])
        self.assertEqual([r["path"] for r in rows[:-1]], HOSTILE[:-1])
        self.assertIsNone(rows[-1]["path"])  # the tab made it ambiguous

    def test_json_reads_back_every_stored_byte(self):
        for source, stored in self.each_source():
            shown = json.loads(self.output(*source, "--format", "json"))
            self.assertEqual(len(shown), len(stored))
            for row, db in zip(shown, stored):
                for name, value in db.items():
                    if name == "received_at":
                        continue
                    got = row[name]
                    if name == "structured_data" and value is not None:
                        self.assertEqual(got, json.loads(value))
                        continue
                    if name + "_base64" in row:
                        self.assertIsInstance(got, str)  # with U+FFFD where bytes are not UTF-8
                        got = base64.b64decode(row[name + "_base64"])
                    elif isinstance(got, str):
                        got = got.encode()
                    self.assertEqual(got, value, (name, db["raw"]))
            # The two that would blur are told apart.
            paths = [r.get("path") for r in shown] if not source else []
            if paths:
                self.assertEqual(paths[0], paths[1])
                self.assertIn("path_base64", shown[0])
                self.assertNotIn("path_base64", shown[1])

    def test_csv_reads_back_every_stored_byte(self):
        for source, stored in self.each_source():
            text = self.output(*source, "--format", "csv").decode("utf-8", "surrogateescape")
            shown = list(csv.DictReader(io.StringIO(text, newline="")))
            self.assertEqual(len(shown), len(stored))
            for row, db in zip(shown, stored):
                for name, value in db.items():
                    if name == "received_at":
                        continue
                    cell = row[name]
                    if cell.startswith("'"):
                        cell = cell[1:]
                    elif isinstance(value, bytes):
                        self.assertNotIn(cell[:1], ("=", "+", "-", "@", "\t", "\r"), name)
                    expected = b"" if value is None else (
                        value if isinstance(value, bytes) else str(value).encode())
                    self.assertEqual(cell.encode("utf-8", "surrogateescape"), expected,
                                     (name, db["raw"]))

    def test_the_table_is_one_line_a_row_with_nothing_raw(self):
        for source, stored in self.each_source():
            out = self.output(*source)
            text = out.decode("utf-8")  # every byte that is not UTF-8 was escaped
            lines = text.split("\n")
            self.assertEqual(lines.pop(), "")
            self.assertEqual(len(lines), 2 + len(stored) + 1, text)
            self.assertEqual(lines[-1], "(%d rows)" % len(stored))
            for line in lines:
                bad = [c for c in line if forbidden_in_table(c)]
                self.assertEqual(bad, [], ascii(line))
            rows = lines[2:-1]
            shown = {0: r"/d/\xff\xfe", 1: "/d/\ufffd\ufffd", 3: r"csi \u009b31m",
                     4: r"lone \x9b byte", 6: r"\u202eexe.txt", 12: r"a\nb", 13: r"a\\nb",
                     15: r"cr\rhere", 16: r"del\x7f"}
            for index, cell in shown.items():
                self.assertIn(cell, rows[index], ascii(rows[index]))
            if source:
                # Each value in the element's own escaped form: one luser.
                self.assertIn(r'luser="bob\" luser=\"root"', rows[24])
                self.assertIn(r'fname="br\]acket\\"', rows[25])

    def test_kovalogd_prints_one_line_each_with_nothing_raw(self):
        self.assertEqual(len(self.printed), 2 * len(HOSTILE), self.printed)
        for line in self.printed:
            self.assertTrue(line.startswith(("transfer #", "syslog   #")), ascii(line))
            self.assertEqual([c for c in line if forbidden_in_table(c)], [], ascii(line))
        self.assertIn(r'luser="bob\" luser=\"root"', self.printed[len(HOSTILE) + 24])

    def test_format_takes_a_name_only(self):
        for wrong in ("1", "0", "xml"):
            result = self.kovalog("query", "--db", self.db, "--format", wrong)
            self.assertEqual(result.returncode, 2, wrong)
        self.assertEqual(len(json.loads(self.output("--format", "JSON"))), len(HOSTILE))
        helped = self.kovalog("query", "--help", check=True).stdout.decode()
        self.assertIn("--format TEXT:{table,csv,json}", helped)
        self.assertNotIn("->", helped)


if __name__ == "__main__":
    unittest.main()
