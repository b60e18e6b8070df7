"""The test that the `hosts` component holds a module, its README and its
manual page, and that the page reads without a warning. A host's test file
derives from InstalledFiles (through this module, so that the base itself is
not collected as a test), naming the components to install and a text the
page shows.

INSTALLED_MODULE, INSTALLED_README and INSTALLED_PAGE are where the three
land, relative to the prefix.
"""
import os
import subprocess

from host_root import HostTestCase

FILES = [os.environ[name] for name in ("INSTALLED_MODULE", "INSTALLED_README", "INSTALLED_PAGE")]


class InstalledFiles(HostTestCase):
    COMPONENTS = ("hosts",)
    PAGE_TEXT = None

    def setUp(self):
        super().setUp()
        self.prefix = self.root.install(self.COMPONENTS)
        self.module, self.readme, self.page = (os.path.join(self.prefix, name) for name in FILES)

    def test_the_component_holds_the_module_its_readme_and_page(self):
        for installed in (self.module, self.readme, self.page):
            self.assertTrue(os.path.isfile(installed), installed)
        shown = subprocess.run(["man", "--warnings", "-l", "-Tutf8", self.page], capture_output=True,
                               env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual((shown.returncode, shown.stderr), (0, b""))
        self.assertIn(self.PAGE_TEXT, shown.stdout)
