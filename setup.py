"""Builds the extension module epd29 with the project's CMake, for the Python that runs this.

The rest of the metadata is in pyproject.toml. CMAKE_ARGS adds configure arguments, for example
CMAKE_ARGS=-DEPD_PANEL=lgpio; the panel is otherwise chosen as in any build of the project
(the real lgpio where it is installed, the virtual panel elsewhere).
"""
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

TOP = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(TOP), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DEPD_BUILD_PYTHON=ON", "-DEPD_BUILD_CLI=OFF", "-DEPD_INSTALL=OFF",
            "-DEPD_BUILD_TESTS=OFF", "-DEPD_BUILD_BENCH=OFF", "-DEPD_BUILD_TOOLS=OFF",
            "-DEPD_BUILD_DEMO=OFF",
        ] + shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "epd29", "-j", jobs],
                       check=True)
        built = [p for p in (build / "python").glob("epd29*.so")]
        if len(built) != 1:
            raise RuntimeError(f"CMake built {built} instead of one module in {build / 'python'}")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)


# Beside the CMake builds in build/, not inside them, and nothing written into the sources.
SETUP_DIR = "build/python-setup"
(TOP / SETUP_DIR).mkdir(parents=True, exist_ok=True)

setup(
    ext_modules=[Extension("epd29", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # The module is the extension alone: no Python packages to find among the project's folders.
    packages=[],
    py_modules=[],
    options={"build": {"build_base": SETUP_DIR}, "egg_info": {"egg_base": SETUP_DIR}},
)
