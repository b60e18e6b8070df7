"""smbcacls changes a file's or a folder's ACL through smbd with vfs_kovalog:
the permission-change record carries, in its Base64 column, the security
descriptor that the client sent, which Samba's own bindings decode."""
from samba.dcerpc import security
from samba.ndr import ndr_unpack

from kovalog_limits import MAX_ACL_BYTES
from samba_host import SambaTestCase, main

PERMISSION = "permission change"
TRUSTEE = "S-1-5-21-1000-2000-3000-1001"
FULL_CONTROL = 0x001F01FF
ACE = "ACL:%s:ALLOWED/0x0/0x%08X" % (TRUSTEE, FULL_CONTROL)

# A descriptor with a DACL alone: 20 bytes of header, 8 of ACL header, and
# the ACEs (8 bytes and the trustee's SID, of 8 bytes and 4 a sub-authority).
ACL_FIT = MAX_ACL_BYTES
HEADERS = 28
DOMAIN_ACE = 36  # S-1-5-21-a-b-c-rid
SHORT_ACE = 20   # S-1-5-rid


def acl_of_size(size):
    """An ACL (to set whole) whose descriptor has exactly size bytes, a
    multiple of 4, of distinct trustees (smbcacls merges repeated ones)."""
    left = size - HEADERS
    short = next(n for n in range(DOMAIN_ACE // 4) if (left - n * SHORT_ACE) % DOMAIN_ACE == 0)
    domain = (left - short * SHORT_ACE) // DOMAIN_ACE
    return ",".join(["ACL:S-1-5-%d:ALLOWED/0x0/READ" % (1000 + i) for i in range(short)] +
                    ["ACL:S-1-5-21-1000-2000-3000-%d:ALLOWED/0x0/READ" % (2000 + i)
                     for i in range(domain)])


def decoded(record):
    return ndr_unpack(security.descriptor, record.acl)


def aces(record):
    return [(str(ace.trustee), ace.type, ace.access_mask) for ace in decoded(record).dacl.aces]


class PermissionChanges(SambaTestCase):

    def put(self, name, size):
        self.smbclient(["put %s %s" % (self.local_file("upload", size), name)])

    def permission_records(self):
        return [r for r in self.records() if r.event == PERMISSION]

    def test_added_and_removed_ace_in_the_descriptor_sent(self):
        self.start_smbd()
        self.put("a.txt", 321)
        self.smbcacls("a.txt", "-a", ACE)
        self.smbcacls("a.txt", "-D", ACE)
        added, removed = self.permission_records()
        for record in (added, removed):
            self.assertEqual(record.key(), ("alice", PERMISSION, 321, self.share_path("a.txt"), 0))
        granted = (TRUSTEE, security.SEC_ACE_TYPE_ACCESS_ALLOWED, FULL_CONTROL)
        added_aces, removed_aces = aces(added), aces(removed)
        self.assertIn(granted, added_aces)
        self.assertNotIn(granted, removed_aces)
        # The rest of the ACL is what the file had: the one ACE is the change.
        self.assertEqual(sorted(a for a in added_aces if a != granted), sorted(removed_aces))

    def test_level_file_key_with_a_space(self):
        self.write_level_file("[SmbGate]\npermission change=1\n")
        self.start_smbd()
        self.put("a.txt", 5)
        self.smbcacls("a.txt", "-a", ACE)
        self.assertEqual([r.key() for r in self.records()],
                         [("alice", PERMISSION, 5, self.share_path("a.txt"), 0)])

    def test_folder(self):
        self.start_smbd()
        self.smbclient(["mkdir d"])
        self.smbcacls("d", "-a", ACE)
        (record,) = self.permission_records()
        self.assertEqual(record.key(), ("alice", PERMISSION, 0, self.share_path("d"), 1))
        self.assertEqual(decoded(record).type & security.SEC_DESC_SELF_RELATIVE,
                         security.SEC_DESC_SELF_RELATIVE)

    def test_descriptors_at_and_past_what_fits(self):
        self.start_smbd()
        self.put("fits.txt", 10)
        self.put("too-big.txt", 10)
        self.smbcacls("fits.txt", "-S", acl_of_size(ACL_FIT))
        # Past the limit the change is logged with an empty ACL.
        self.smbcacls("too-big.txt", "-S", acl_of_size(ACL_FIT + 4))
        fits, too_big = self.permission_records()
        self.assertEqual(fits.path, self.share_path("fits.txt"))
        self.assertEqual(len(fits.acl), ACL_FIT)
        self.assertEqual(len(decoded(fits).dacl.aces), len(acl_of_size(ACL_FIT).split(",")))
        self.assertEqual(too_big.key(), ("alice", PERMISSION, 10, self.share_path("too-big.txt"), 0))
        self.assertEqual(too_big.acl, b"")
        self.assertIn("kovalog: the security descriptor of %s has %d bytes, too large to carry "
                      "(at most %d): the permission change is logged with an empty ACL"
                      % (self.share_path("too-big.txt"), ACL_FIT + 4, ACL_FIT),
                      self.smbd_messages())


if __name__ == "__main__":
    main()
