"""kovalogd's syslog listener: octet-counted and LF frames, both message
forms, structured data unescaped."""
import json
import unittest

from tools_fixture import (ToolTestCase, octet_counted, query, send_stream, wait_for_count)

IETF = (b'<14>1 2026-12-22T16:04:03+01:00 nas SmbGate 4711 - [kovalog@32473 kovatype="SmbGate" '
        b'ip="192.0.2.7" luser="alice" event="read" isdir="File" fsize="2.00 KB" '
        b'fname="/share/q\\"uo\\\\te\\]d.txt"] Event: read, Path: /share/q"uo\\te]d.txt, '
        b'File/Folder: File, Size: 2.00 KB, User: alice, IP: 192.0.2.7')
TRADITIONAL = (b"<14>2026-12-22T16:04:03Z nas FtpGate: Event: upload, Path: /pub/a, "
               b"File/Folder: File, Size: 1.00 MB, User: bob, IP: 198.51.100.4")


class SyslogListener(ToolTestCase):
    def messages(self, chunks, expected):
        daemon = self.start_daemon()
        send_stream(daemon.syslog_socket, chunks)
        wait_for_count(daemon.db, "syslog_messages", expected)
        return query(daemon.db, "SELECT * FROM syslog_messages ORDER BY id")

    def test_rfc5424_form_with_its_structured_data_unescaped(self):
        [row] = self.messages([octet_counted(IETF)], 1)
        self.assertEqual(row["form"], "rfc5424")
        self.assertEqual((row["facility"], row["severity"]), (1, 6))
        self.assertEqual(row["timestamp"], "2026-12-22T16:04:03+01:00")
        self.assertEqual(row["hostname"], "nas")
        self.assertEqual(row["app_name"], "SmbGate")
        self.assertEqual(row["procid"], "4711")
        self.assertIsNone(row["msgid"])
        params = json.loads(row["structured_data"])["kovalog@32473"]
        self.assertEqual(params["kovatype"], "SmbGate")
        self.assertEqual(params["luser"], "alice")
        self.assertEqual(params["fsize"], "2.00 KB")
        self.assertEqual(params["fname"], '/share/q"uo\\te]d.txt')
        self.assertTrue(row["message"].startswith("Event: read, Path: /share/q\"uo\\te]d.txt"))
        self.assertIsNone(row["error"])
        self.assertEqual(bytes(row["raw"]), IETF)

    def test_traditional_form(self):
        [row] = self.messages([octet_counted(TRADITIONAL)], 1)
        self.assertEqual(row["form"], "traditional")
        self.assertEqual(row["timestamp"], "2026-12-22T16:04:03Z")
        self.assertEqual(row["hostname"], "nas")
        self.assertEqual(row["app_name"], "FtpGate")
        self.assertIsNone(row["structured_data"])
        self.assertTrue(row["message"].startswith("Event: upload, Path: /pub/a"))
        self.assertIsNone(row["error"])

    def test_frames_split_and_joined_across_writes(self):
        stream = octet_counted(IETF) + octet_counted(TRADITIONAL) + octet_counted(IETF)
        chunks = [stream[i:i + 7] for i in range(0, len(stream), 7)]
        rows = self.messages(chunks, 3)
        self.assertEqual([r["form"] for r in rows], ["rfc5424", "traditional", "rfc5424"])
        self.assertTrue(all(r["error"] is None for r in rows))

    def test_a_newline_inside_an_octet_counted_frame_stays_in_its_message(self):
        message = TRADITIONAL + b"\nsecond line"
        [row] = self.messages([octet_counted(message)], 1)
        self.assertTrue(row["message"].endswith("\nsecond line"))

    def test_lf_terminated_frames_as_a_fallback(self):
        rows = self.messages([TRADITIONAL + b"\n" + IETF + b"\r\n" + TRADITIONAL], 3)
        self.assertEqual([r["form"] for r in rows], ["traditional", "rfc5424", "traditional"])
        self.assertEqual(json.loads(rows[1]["structured_data"])["kovalog@32473"]["luser"], "alice")

    def test_a_frame_the_peer_did_not_finish_is_kept_with_a_note(self):
        rows = self.messages([b"500 " + IETF], 1)
        self.assertIn("connection closed inside an octet-counted frame", rows[0]["error"])
        self.assertEqual(bytes(rows[0]["raw"]), IETF)

    def test_a_message_without_priority_is_kept_with_its_reason(self):
        [row] = self.messages([octet_counted(b"hello there")], 1)
        self.assertIn("<PRI>", row["error"])
        self.assertEqual(row["message"], "hello there")

    def test_broken_structured_data_is_reported(self):
        [row] = self.messages([octet_counted(b'<14>1 - host app - - [id a="unclosed] text')], 1)
        self.assertIn("structured data", row["error"])
        self.assertEqual(row["app_name"], "app")


if __name__ == "__main__":
    unittest.main()
