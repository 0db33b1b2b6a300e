"""A request's header fields, read as the standard library's email parser reads them (same fields,
same values, same limits) at a fraction of its cost: that parser was a fifth of the CPU per request."""
import http.client
import re

_LINE_END = re.compile(r"(\r\n|\r|\n)")
# A field line as the email parser knows one; any other line (the blank one first of all) ends the head.
_FIELD_LINE = re.compile(r"From |[\041-\071\073-\176]*:|[\t ]")
# The standard library's own limits on a head.
MAX_LINE = 65536
MAX_FIELDS = 100


def _field(lines):
    name, value = lines[0].split(":", 1)
    return name, (value.lstrip(" \t") + "".join(lines[1:])).rstrip("\r\n")


def parse_fields(text):
    """(name, value) of each field of a head, in order. A continuation line extends the field before
    it; a misplaced envelope line or a line without a name is skipped, as the email parser does."""
    fields, current = [], None
    pieces = _LINE_END.split(text)
    for index in range(0, len(pieces), 2):
        line = pieces[index] + (pieces[index + 1] if index + 1 < len(pieces) else "")
        if not line or not _FIELD_LINE.match(line):
            break
        if line[0] in " \t":
            if current is not None:
                current.append(line)
            continue
        if current is not None:
            fields.append(_field(current))
            current = None
        if not line.startswith("From ") and not line.startswith(":"):
            current = [line]
    if current is not None:
        fields.append(_field(current))
    return fields


class Headers:
    """The parts of email.message.Message's interface that the server and the routes use: names
    compare without case, get answers the first field of a name."""

    def __init__(self, fields):
        self._fields = fields
        self._by_name = {}
        for name, value in fields:
            self._by_name.setdefault(name.lower(), []).append(value)

    def get(self, name, default=None):
        values = self._by_name.get(name.lower())
        return values[0] if values else default

    def get_all(self, name, failobj=None):
        values = self._by_name.get(name.lower())
        return list(values) if values else failobj

    def __getitem__(self, name):
        return self.get(name)

    def __contains__(self, name):
        return name.lower() in self._by_name

    def __iter__(self):
        return iter([name for name, _ in self._fields])

    def __len__(self):
        return len(self._fields)

    def keys(self):
        return [name for name, _ in self._fields]

    def values(self):
        return [value for _, value in self._fields]

    def items(self):
        return list(self._fields)


def read_head(fp):
    """The header fields of a request from its stream, with http.client's limits and errors."""
    lines = []
    while True:
        line = fp.readline(MAX_LINE + 1)
        if len(line) > MAX_LINE:
            raise http.client.LineTooLong("header line")
        lines.append(line)
        if len(lines) > MAX_FIELDS:
            raise http.client.HTTPException(f"got more than {MAX_FIELDS} headers")
        if line in (b"\r\n", b"\n", b""):
            break
    return Headers(parse_fields(b"".join(lines).decode("iso-8859-1")))


_stdlib_parse_headers = http.client.parse_headers


def _parse_headers(fp, _class=http.client.HTTPMessage):
    # http.server reads a request's head through this function; only the emulator's handler asks for Headers.
    if _class is Headers:
        return read_head(fp)
    return _stdlib_parse_headers(fp, _class)


http.client.parse_headers = _parse_headers
