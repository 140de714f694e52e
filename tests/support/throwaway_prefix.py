"""A Wine prefix of a test's own: made fresh, with a wineserver kept alive in it, and
removed with everything in it when the test is done. The environment `env` runs
scripts/wine-env.sh (and every Windows program it starts) in that prefix."""

import os
import shutil
import subprocess
import tempfile


class ThrowawayPrefix:
    def __init__(self, wine_env, label):
        self.wine_env = wine_env
        self.path = tempfile.mkdtemp(prefix=label)
        self.env = dict(os.environ, WEBMOAT_WINEPREFIX=self.path)
        subprocess.run([wine_env, "init"], env=self.env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([wine_env, "start"], env=self.env, check=True)

    def close(self):
        subprocess.run([self.wine_env, "stop"], env=self.env)
        shutil.rmtree(self.path, ignore_errors=True)
