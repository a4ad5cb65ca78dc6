"""Where a reader's bytes come from: a path (gzip-compressed or not) or an open file object.

Every reader takes its input a block at a time from `Content`, so that a `.gz` file, a file
object and a plain path read alike, none is ever whole in memory, and every message names the
source the same way.
"""

from __future__ import annotations

import gzip
import os
import stat
import zlib
from collections.abc import Iterator
from typing import Any, BinaryIO, cast

__all__ = [
    "Content",
    "Replayed",
    "content_head",
    "numbered_text",
    "open_regular_file",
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


class Content:
    """The content of a source, a block at a time: read as it is needed, gzip decompressed as
    it is read, never whole in memory.

    `source` is a path (str or os.PathLike) or a file object open for reading, binary or text
    (text is encoded as UTF-8). Content that starts with gzip's magic number is decompressed,
    whatever the name says. `blocks()` starts again from the beginning where it can: always
    for a path, for a file object only if it can seek (`restartable`).

    Raises (on creation, or from `blocks()`):
        CoefficientFileError: a path that is not a regular file (a folder, a FIFO, a device);
            gzip content that is damaged or cut short.
        TypeError: `source` is neither a path nor a readable file object, or its read() gives
            neither bytes nor str.
        OSError: the file cannot be opened or read (FileNotFoundError when it does not exist).
    """

    def __init__(self, source: Any) -> None:
        self.name = source_name(source)
        self.raw_size = 0
        """The size of the source as stored, in bytes, where known (else 0)."""
        self._path: str | None = None
        self._stream: Any = None
        self._start: int | None = None
        self._raw: _Raw | None = None
        self._started = False
        self._compressed: bool | None = None
        if isinstance(source, (str, os.PathLike)):
            with open_regular_file(source) as stream:
                self.raw_size = os.fstat(stream.fileno()).st_size
            self._path = os.fspath(source)
            return
        if not callable(getattr(source, "read", None)):
            raise TypeError(
                "source: expected a path or a file object open for reading,"
                f" got {type(source).__name__}"
            )
        self._stream = source
        self._start = _position(source)
        try:
            self.raw_size = max(os.fstat(source.fileno()).st_size - (self._start or 0), 0)
        except (AttributeError, OSError, ValueError):
            self.raw_size = 0

    @property
    def restartable(self) -> bool:
        """Whether `blocks()` can start again after a first reading."""
        return self._path is not None or self._start is not None

    def plain_size(self) -> int | None:
        """The content's size, for a path whose content is read and not compressed."""
        if self._path is None or self._compressed is not False:
            return None
        return self.raw_size

    def rewind(self) -> None:
        """Put a file object that can seek back where it stood when given."""
        if self._stream is not None and self._start is not None:
            self._stream.seek(self._start)

    def raw_done(self) -> int:
        """How many bytes of the source as stored have been read (for progress reports)."""
        return self._raw.done if self._raw is not None else 0

    def blocks(self, size: int) -> Iterator[bytes]:
        """The content from its start, in blocks of at most `size` bytes (the last may be
        shorter; none is empty)."""
        if self._started and not self.restartable:
            raise RuntimeError("the content of a stream that cannot seek is read only once")
        self._started = True
        return self._blocks(size)

    def _blocks(self, size: int) -> Iterator[bytes]:
        if self._path is not None:
            with open(self._path, "rb") as stream:
                yield from self._content(_Raw(stream, self.name), size)
            return
        if self._start is not None:
            self._stream.seek(self._start)
        yield from self._content(_Raw(self._stream, self.name), size)

    def _content(self, raw: _Raw, size: int) -> Iterator[bytes]:
        self._raw = raw
        self._compressed = raw.peek(len(GZIP_MAGIC)) == GZIP_MAGIC
        if not self._compressed:
            while block := raw.read(size):
                yield block
            return
        try:
            with gzip.GzipFile(fileobj=cast("BinaryIO", raw), mode="rb") as unpacked:
                while block := unpacked.read(size):
                    yield block
        except (OSError, EOFError, zlib.error) as error:
            if raw.failure is not None:
                raise raw.failure from None  # the source's own fault, not the compression's
            raise _damaged(self.name, error) from None


class Replayed:
    """A file object that records what is read from it until `replay()`, then gives that
    again before the rest: a stream that cannot seek, peeked at once."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.name = getattr(stream, "name", None)
        self._seen: list[Any] = []
        self._recording = True

    def read(self, size: int = -1) -> Any:
        if not self._recording and self._seen:
            data = self._seen[0][:0].join(self._seen)
            self._seen = []
            if size < 0 or len(data) >= size:
                head, rest = (data, data[:0]) if size < 0 else (data[:size], data[size:])
                if rest:
                    self._seen = [rest]
                return head
            return data + self.stream.read(size - len(data))
        data = self.stream.read(size)
        if self._recording and isinstance(data, (str, bytes, bytearray)):
            self._seen.append(bytes(data) if not isinstance(data, str) else data)
        return data

    def seekable(self) -> bool:
        return bool(getattr(self.stream, "seekable", lambda: False)())

    def tell(self) -> int:
        return int(self.stream.tell())

    def seek(self, offset: int) -> int:
        return int(self.stream.seek(offset))

    def replay(self) -> None:
        self._recording = False


def _position(stream: Any) -> int | None:
    """Where a file object that can seek stands now, or None if it cannot seek."""
    try:
        if stream.seekable():
            return int(stream.tell())
    except (AttributeError, OSError, ValueError):
        pass
    return None


class _Raw:
    """A source's bytes as stored: a file object's read() checked and text encoded, with a
    look ahead that is given back, and a count of the bytes read."""

    def __init__(self, stream: Any, name: str) -> None:
        self.stream = stream
        self.name = name
        self.done = 0
        self.failure: BaseException | None = None
        self._ahead = b""

    def peek(self, size: int) -> bytes:
        while len(self._ahead) < size:
            more = self._read(size - len(self._ahead))
            if not more:
                break
            self._ahead += more
        return self._ahead[:size]

    def read(self, size: int = -1) -> bytes:
        if self._ahead:
            data, self._ahead = self._ahead, b""
            if size < 0 or len(data) >= size:
                return data
            return data + self._read(size - len(data))
        return self._read(size)

    def _read(self, size: int) -> bytes:
        try:
            data = self.stream.read(size)
        except (OSError, EOFError, zlib.error) as error:
            self.failure = error  # told apart from gzip's own errors by the reader
            raise
        if isinstance(data, str):
            data = data.encode("utf-8")
        if not isinstance(data, (bytes, bytearray, memoryview)):
            wrong = TypeError(f"source: read() gave {type(data).__name__}, expected bytes or str")
            self.failure = wrong
            raise wrong
        self.done += len(data)
        return bytes(data)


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
