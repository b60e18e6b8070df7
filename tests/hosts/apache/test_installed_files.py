"""The `hosts` component holds the module, its README and its manual page,
and the page reads without a warning."""
import unittest

import installed_files


class InstalledFiles(installed_files.InstalledFiles):
    PAGE_TEXT = b"KovalogDAV"


if __name__ == "__main__":
    unittest.main()
