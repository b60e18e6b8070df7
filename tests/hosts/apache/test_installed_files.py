"""The `hosts` component holds the module, its README and its manual page,
and the page reads without a warning.

INSTALLED_MODULE, INSTALLED_README and INSTALLED_PAGE are where the three
land, relative to the prefix.
"""
import os
import subprocess
import unittest

from host_root import HostRoot

FILES = [os.environ.get(name, default) for name, default in (
    ("INSTALLED_MODULE", "lib/apache2/modules/mod_kovalog_dav.so"),
    ("INSTALLED_README", "share/doc/kovalog/hosts/apache/README.md"),
    ("INSTALLED_PAGE", "share/man/man8/mod_kovalog_dav.8"))]


class InstalledFiles(unittest.TestCase):

    def test_the_component_holds_the_module_its_readme_and_page(self):
        root = HostRoot("kvh")
        self.addCleanup(root.remove)
        prefix = root.install(["hosts"])
        module, readme, page = (os.path.join(prefix, name) for name in FILES)
        for installed in (module, readme, page):
            self.assertTrue(os.path.isfile(installed), installed)
        shown = subprocess.run(["man", "--warnings", "-l", "-Tutf8", page], capture_output=True,
                               env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual((shown.returncode, shown.stderr), (0, b""))
        self.assertIn(b"KovalogDAV", shown.stdout)


if __name__ == "__main__":
    unittest.main()
