# The release's one version: pyproject.toml (scikit-build-core's regex provider) and
# CMakeLists.txt (the native module's __version__) read it from this line.
__version__ = "0.2.0"
