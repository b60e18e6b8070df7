"""Permission changes that do not set a security descriptor, through smbd
with vfs_kovalog: a mode set over SMB1's UNIX extensions is one
permission-change record with the descriptor the file has afterwards."""
import os

from samba.dcerpc import security
from samba.ndr import ndr_unpack

from samba_host import SambaTestCase, main

PERMISSION = "permission change"
EVERYONE = "S-1-1-0"


def everyone_can_read(record):
    """Whether the record's descriptor lets everyone read the file's data."""
    descriptor = ndr_unpack(security.descriptor, record.acl)
    return any(str(ace.trustee) == EVERYONE and ace.type == security.SEC_ACE_TYPE_ACCESS_ALLOWED
               and ace.access_mask & security.SEC_FILE_READ_DATA for ace in descriptor.dacl.aces)


class UnixExtensions(SambaTestCase):
    GLOBAL_OPTIONS = """  server min protocol = NT1
  client min protocol = NT1
  client max protocol = NT1
  unix extensions = yes
"""

    def test_a_chmod_is_a_permission_change_with_the_resulting_descriptor(self):
        self.start_smbd()
        self.smbclient(["put %s a.txt" % self.local_file("upload", 12)])
        self.smbclient(["posix", "chmod 0600 a.txt", "chmod 0644 a.txt"])
        self.assertEqual(os.stat(self.share_path("a.txt")).st_mode & 0o777, 0o644)
        path = self.share_path("a.txt")
        records = self.records()
        self.assertEqual([r.key() for r in records], [
            ("alice", "write", 12, path, 0),
            ("alice", PERMISSION, 12, path, 0),
            ("alice", PERMISSION, 12, path, 0)])
        private, readable = (everyone_can_read(r) for r in records[1:])
        self.assertFalse(private)
        self.assertTrue(readable)


if __name__ == "__main__":
    main()
