"""The `hosts` component holds the patched atftpd, its README and its page;
the page reads without a warning, and the installed server starts with the
library (and the library's own needs) found through its own RPATH."""
import subprocess
import unittest

import installed_files


class InstalledFiles(installed_files.InstalledFiles):
    COMPONENTS = ("runtime", "platform-standins", "hosts")
    PAGE_TEXT = b"Not logged: a request the server refused"

    def test_the_installed_server_finds_the_library_by_itself(self):
        shown = subprocess.run([self.module, "--version"], capture_output=True, text=True,
                               env={"PATH": "/usr/bin:/bin"})
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        self.assertIn("(server)", shown.stdout)


if __name__ == "__main__":
    unittest.main()
