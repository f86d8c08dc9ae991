"""The package version; the native core reports the same string through ``version()``."""

__version__ = "0.4.1"
