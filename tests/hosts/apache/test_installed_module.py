"""The `hosts` component installed into a fresh prefix with the library:
the module, its README and manual page are there, the page reads without a
warning, and the installed module, loaded by the server without any library
path set, finds the installed library (and the library its platform
libraries) and logs.

Usage: test_installed_module.py event|prefork
BUILD_DIR is the build tree to install from; INSTALLED_MODULE,
INSTALLED_README and INSTALLED_PAGE where the three land, relative to the
prefix.
"""
import os
import subprocess
import unittest

import webdav_case
from webdav_case import WebDavCase

BUILD_DIR = os.environ.get("BUILD_DIR", ".")
MODULE = os.environ.get("INSTALLED_MODULE", "lib/apache2/modules/mod_kovalog_dav.so")
README = os.environ.get("INSTALLED_README", "share/doc/kovalog/hosts/apache/README.md")
PAGE = os.environ.get("INSTALLED_PAGE", "share/man/man8/mod_kovalog_dav.8")


class InstalledModule(WebDavCase):

    def module(self):
        self.prefix = self.root.join("prefix")
        for component in ("runtime", "platform-standins", "hosts"):
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", self.prefix,
                            "--component", component], check=True, capture_output=True)
        return os.path.join(self.prefix, MODULE)

    def test_the_installed_module_logs_through_the_installed_library(self):
        for installed in (MODULE, README, PAGE):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, installed)), installed)
        page = subprocess.run(["man", "--warnings", "-l", "-Tutf8", os.path.join(self.prefix, PAGE)],
                              capture_output=True, env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual((page.returncode, page.stderr), (0, b""))

        os.environ.pop("LD_LIBRARY_PATH", None)
        upload = self.data_file("upload", 12)
        self.httpd.start()
        self.assertEqual(self.curl(["-T", upload, self.url("/dav/installed.txt")]), (["201"], 0))
        self.stop_servers()
        self.assertEqual(self.stored_records(), [
            ("127.0.0.1", "alice", "upload", 12, self.httpd.disk_path("/dav/installed.txt"), 0)])


if __name__ == "__main__":
    InstalledModule.MPM = webdav_case.mpm_from_command_line()
    unittest.main()
