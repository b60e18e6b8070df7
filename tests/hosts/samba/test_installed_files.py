"""The `hosts` component holds the module, its README and its manual page;
the page reads without a warning, and the installed module loads with the
library (and the library's own needs) found through its own RPATH.

KOVALOG_SAMBA_MODULE_DIR is smbd's module folder.
"""
import os
import subprocess
import sys
import unittest

import installed_files

# smbd has its private libraries loaded before it opens a module.
SAMBA_PRIVATE_LIBRARIES = os.environ["KOVALOG_SAMBA_MODULE_DIR"]

LOAD = """
import ctypes, sys
module = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL | 2)  # RTLD_NOW
print(hasattr(module, "samba_init_module"))
"""


class InstalledFiles(installed_files.InstalledFiles):
    COMPONENTS = ("runtime", "platform-standins", "hosts")
    PAGE_TEXT = b"vfs objects = kovalog"

    def test_the_installed_module_finds_the_library_by_itself(self):
        environment = dict(os.environ, LD_LIBRARY_PATH=SAMBA_PRIVATE_LIBRARIES)
        loaded = subprocess.run([sys.executable, "-c", LOAD, self.module], capture_output=True,
                                text=True, env=environment)
        self.assertEqual((loaded.returncode, loaded.stdout.strip(), loaded.stderr), (0, "True", ""))


if __name__ == "__main__":
    unittest.main()
