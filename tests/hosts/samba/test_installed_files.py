#!/usr/bin/python3 -B
"""The `hosts` component holds the module, its README and its manual page;
the page reads without a warning, and the installed module loads with the
library (and the library's own needs) found through its own RPATH.

BUILD_DIR is the tree to install from; INSTALLED_MODULE, INSTALLED_README
and INSTALLED_PAGE are where the three land, relative to the prefix.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

FILES = [os.environ[name] for name in ("INSTALLED_MODULE", "INSTALLED_README", "INSTALLED_PAGE")]
# smbd has its private libraries loaded before it opens a module.
SAMBA_PRIVATE_LIBRARIES = os.environ["KOVALOG_SAMBA_MODULE_DIR"]

LOAD = """
import ctypes, sys
module = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL | 2)  # RTLD_NOW
print(hasattr(module, "samba_init_module"))
"""


class InstalledFiles(unittest.TestCase):

    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="kvsmbi", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.prefix, ignore_errors=True)
        for component in ("runtime", "platform-standins", "hosts"):
            subprocess.run(["cmake", "--install", os.environ["BUILD_DIR"], "--prefix", self.prefix,
                            "--component", component], check=True, capture_output=True)
        self.module, self.readme, self.page = (os.path.join(self.prefix, name) for name in FILES)

    def test_the_component_holds_the_module_its_readme_and_page(self):
        for installed in (self.module, self.readme, self.page):
            self.assertTrue(os.path.isfile(installed), installed)
        shown = subprocess.run(["man", "--warnings", "-l", "-Tutf8", self.page], capture_output=True,
                               env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual((shown.returncode, shown.stderr), (0, b""))
        self.assertIn(b"vfs objects = kovalog", shown.stdout)

    def test_the_installed_module_finds_the_library_by_itself(self):
        environment = dict(os.environ, LD_LIBRARY_PATH=SAMBA_PRIVATE_LIBRARIES)
        loaded = subprocess.run([sys.executable, "-c", LOAD, self.module], capture_output=True,
                                text=True, env=environment)
        self.assertEqual((loaded.returncode, loaded.stdout.strip(), loaded.stderr), (0, "True", ""))


if __name__ == "__main__":
    unittest.main()
