"""Where a reader's bytes come from: a path (gzip-compressed or not) or an open file object.

Every reader takes its whole input as bytes from `source_bytes`, so that a `.gz` file, a file
object and a plain path read alike, and every message names the source the same way.
"""

from __future__ import annotations

import gzip
import os
import stat
import zlib
from collections.abc import Iterator
from typing import Any, BinaryIO

__all__ = [
    "numbered_text",
    "content_head",
    "decompressed",
    "open_regular_file",
    "raw_bytes",
    "source_bytes",
    "source_name",
    "strip_suffixes",
]

GZIP_MAGIC = b"\x1f\x8b"
UTF8_BOM = b"\xef\xbb\xbf"  # skipped wherever it starts a file


def source_name(source: Any) -> str:
    """The name a message gives the source: the path, a file object's name, or '<stream>'."""
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    name = getattr(source, "name", None)
    return name if isinstance(name, str) else "<stream>"


def strip_suffixes(name: str) -> tuple[str, str]:
    """(the name without a trailing `.gz`, that name's own suffix in lower case)."""
    base = name[:-3] if name.lower().endswith(".gz") else name
    return base, os.path.splitext(base)[1].lower()


def open_regular_file(path: str | os.PathLike[str]) -> BinaryIO:
    """`path` opened for binary reading, if it is a regular file.

    A FIFO or device given by mistake would block or never end; a folder is refused alike.
    A path that does not exist raises the usual FileNotFoundError.
    """
    if not stat.S_ISREG(os.stat(path).st_mode):
        from .errors import CoefficientFileError

        raise CoefficientFileError(path, None, "not a regular file")
    return open(path, "rb")


def source_bytes(source: Any) -> tuple[bytes, str]:
    """The uncompressed content of `source` and the name messages give it.

    `source` is a path (str or os.PathLike) or a file object open for reading, binary or text.
    Content that starts with gzip's magic number is decompressed, whatever the name says.

    Raises:
        CoefficientFileError: a path that is not a regular file (a folder, a FIFO, a device);
            gzip content that is damaged or cut short.
        TypeError: `source` is neither a path nor a readable file object.
        OSError: the file cannot be opened or read (FileNotFoundError when it does not exist).
    """
    data, name = raw_bytes(source)
    return decompressed(data, name), name


def raw_bytes(source: Any) -> tuple[bytes, str]:
    """The content of `source` as stored (gzip left compressed), and its name."""
    name = source_name(source)
    if isinstance(source, (str, os.PathLike)):
        with open_regular_file(source) as stream:
            return stream.read(), name
    if not callable(getattr(source, "read", None)):
        raise TypeError(
            "source: expected a path or a file object open for reading,"
            f" got {type(source).__name__}"
        )
    data = source.read()
    if isinstance(data, str):
        data = data.encode("utf-8")
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"source: read() gave {type(data).__name__}, expected bytes or str")
    return bytes(data), name


def decompressed(data: bytes, name: str) -> bytes:
    """`data` decompressed if it starts with gzip's magic number, else as it is."""
    if not data.startswith(GZIP_MAGIC):
        return data
    try:
        return gzip.decompress(data)
    except (OSError, EOFError, zlib.error) as error:
        raise _damaged(name, error) from None


def content_head(stream: BinaryIO, name: str, size: int) -> bytes:
    """Up to `size` bytes of the content from the start of `stream`, gzip or not.

    Only as much is decompressed as the head needs; damage further on is left to the reader.
    """
    head = stream.read(size)
    if not head.startswith(GZIP_MAGIC):
        return head
    stream.seek(0)
    try:
        with gzip.GzipFile(fileobj=stream) as unpacked:
            return unpacked.read(size)
    except (OSError, EOFError, zlib.error) as error:
        raise _damaged(name, error) from None


def _damaged(name: str, error: BaseException) -> ValueError:
    from .errors import CoefficientFileError

    return CoefficientFileError(name, None, f"damaged gzip content ({error})")


def numbered_text(data: bytes, name: str) -> Iterator[tuple[int, str, bool]]:
    """Yield (1-based line number, text without its line end, whether a line end followed).

    A UTF-8 byte-order mark is dropped. Bytes are decoded as Latin-1 so that free text never
    fails; numbers are checked character by character later. A line longer than the readers
    allow is refused: it means the content is not what it claims to be.
    """
    from ._assembly import MAX_LINE_BYTES
    from .errors import CoefficientFileError

    if data.startswith(UTF8_BOM):
        data = data[len(UTF8_BOM) :]
    start = 0
    number = 0
    while start < len(data):
        end = data.find(b"\n", start)
        ended = end >= 0
        raw = data[start:end] if ended else data[start:]
        start = end + 1 if ended else len(data)
        number += 1
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        if len(raw) > MAX_LINE_BYTES:
            raise CoefficientFileError(name, number, f"line longer than {MAX_LINE_BYTES} bytes")
        yield number, raw.decode("latin-1"), ended
