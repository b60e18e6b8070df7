"""Many smbclient sessions at once through smbd's per-session processes:
every record arrives once."""
from collections import Counter

from samba_host import USERS, SambaTestCase, main, run_in_parallel

SESSIONS = 8
FILES_PER_SESSION = 10  # each put, got and deleted: 30 operations a session


class Sessions(SambaTestCase):

    def test_parallel_sessions_every_record_once(self):
        self.start_smbd()
        expected = []
        sessions = []
        for session in range(SESSIONS):
            user = USERS[session % len(USERS)]
            commands = []
            for number in range(FILES_PER_SESSION):
                name = "s%d-f%d.bin" % (session, number)
                size = 1000 * session + 37 * number + 1
                source = self.local_file("up-" + name, size)
                commands += ["put %s %s" % (source, name),
                             "get %s %s" % (name, self.root.join("down-" + name)),
                             "del %s" % name]
                expected += [(user, event, size, self.share_path(name), 0)
                             for event in ("write", "read", "delete")]
            sessions.append(lambda commands=commands, user=user: self.smbclient(commands, user=user))
        run_in_parallel(sessions)
        received = Counter(record.key() for record in self.records())
        self.assertEqual(received, Counter(expected))
        self.assertEqual(sum(received.values()), SESSIONS * FILES_PER_SESSION * 3)


if __name__ == "__main__":
    main()
