"""A PEP 517 build backend for the buslink package, on the standard library only.

pip builds a wheel in an isolated environment and would fetch any build
requirement (setuptools) from an index; with this backend there is none, so
that `pip install ./python` works without a network.
"""

import base64
import hashlib
import io
import os
import tarfile
import zipfile

NAME = "buslink"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _version_file():
    # The project's version, kept once: in the source tree the file VERSION
    # at the top of the repository, in an sdist the copy beside pyproject.toml.
    for path in (os.path.join(ROOT, "VERSION"), os.path.join(os.path.dirname(ROOT), "VERSION")):
        if os.path.isfile(path):
            return path
    raise FileNotFoundError("no VERSION file in %s or the folder above it" % ROOT)


VERSION_FILE = _version_file()
with open(VERSION_FILE, encoding="ascii") as _f:
    VERSION = _f.readline().strip()
DIST_INFO = "%s-%s.dist-info" % (NAME, VERSION)
TAG = "py3-none-any"


def _metadata():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    return (
        "Metadata-Version: 2.1\n"
        "Name: %s\n"
        "Version: %s\n"
        "Summary: I2C through a Vantik serial I2C host adapter: a blocking bus and an smbus2-compatible SMBus\n"
        "Requires-Python: >=3.9\n"
        "Description-Content-Type: text/markdown\n\n%s" % (NAME, VERSION, readme)
    )


def _wheel_file():
    return "Wheel-Version: 1.0\nGenerator: buslink-backend\nRoot-Is-Purelib: true\nTag: %s\n" % TAG


def _sources():
    package = os.path.join(ROOT, NAME)
    for name in sorted(os.listdir(package)):
        if name.endswith(".py"):
            with open(os.path.join(package, name), "rb") as f:
                yield "%s/%s" % (NAME, name), f.read()


def _version_copy():
    # Beside the package's modules, where its __version__ is read from.
    with open(VERSION_FILE, "rb") as f:
        return [("%s/VERSION" % NAME, f.read())]


def _write_wheel(directory, files):
    filename = "%s-%s-%s.whl" % (NAME, VERSION, TAG)
    records = []
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for arcname, data in files:
            wheel.writestr(arcname, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            records.append("%s,sha256=%s,%d" % (arcname, digest, len(data)))
        records.append("%s/RECORD,," % DIST_INFO)
        wheel.writestr("%s/RECORD" % DIST_INFO, "\n".join(records) + "\n")
    return filename


def _dist_info():
    return [("%s/METADATA" % DIST_INFO, _metadata().encode()), ("%s/WHEEL" % DIST_INFO, _wheel_file().encode())]


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, list(_sources()) + _version_copy() + _dist_info())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file that puts the source folder on sys.path.
    return _write_wheel(wheel_directory, [("%s.pth" % NAME, (ROOT + "\n").encode())] + _dist_info())


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    filename = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for rel in ["pyproject.toml", "README.md", "_build/backend.py"] + [a for a, _ in _sources()]:
            sdist.add(os.path.join(ROOT, rel), arcname="%s/%s" % (base, rel))
        sdist.add(VERSION_FILE, arcname="%s/VERSION" % base)
        info = tarfile.TarInfo("%s/PKG-INFO" % base)
        data = _metadata().encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return filename
