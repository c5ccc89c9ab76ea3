"""Workbooks written from their raw parts: the zip container, spreadsheetml
and OpenDocument parts, and a BIFF8 workbook in an OLE2 compound file.

Large parts are given as (head, chunk, count, tail) and written without
ever holding them whole: a block of copies of the chunk is deflated after a
full flush (which resets the compressor, so every later copy of the block
deflates to the same bytes) and the block's bytes are written out as often
as needed, with the real CRC and sizes."""
import struct
import zlib

CONTENT_TYPES = (
    b'<?xml version="1.0" encoding="UTF-8"?>'
    b'<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    b'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    b'<Default Extension="xml" ContentType="application/xml"/>'
    b'<Override PartName="/xl/workbook.xml" '
    b'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    b'<Override PartName="/xl/worksheets/sheet1.xml" '
    b'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
    b'<Override PartName="/xl/sharedStrings.xml" '
    b'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
    b"</Types>")
ROOT_RELS = (
    b'<?xml version="1.0" encoding="UTF-8"?>'
    b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    b'<Relationship Id="rId1" '
    b'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
    b'Target="xl/workbook.xml"/></Relationships>')
WORKBOOK = (
    b'<?xml version="1.0" encoding="UTF-8"?>'
    b'<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
    b'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
    b'<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>')
WORKBOOK_RELS = (
    b'<?xml version="1.0" encoding="UTF-8"?>'
    b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    b'<Relationship Id="rId1" '
    b'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" '
    b'Target="worksheets/sheet1.xml"/>'
    b'<Relationship Id="rId2" '
    b'Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" '
    b'Target="sharedStrings.xml"/></Relationships>')
SHEET_HEAD = (b'<?xml version="1.0" encoding="UTF-8"?>'
              b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
              b'<dimension ref="A1"/>')
SST_HEAD = (b'<?xml version="1.0" encoding="UTF-8"?>'
            b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">')


def part(head=b"", chunk=b"", count=0, tail=b""):
    return (head, chunk, count, tail)


def _deflated(head, chunk, count, tail):
    """The raw deflate stream, CRC and size of head + chunk * count + tail,
    as (pieces, crc, size); pieces are (bytes, repeat) pairs.  The copies
    are deflated in blocks of about 1 MiB."""
    co = zlib.compressobj(9, zlib.DEFLATED, -15)

    def flushed(data):
        return co.compress(data) + co.flush(zlib.Z_FULL_FLUSH)

    pieces = [(flushed(head), 1)]
    crc = zlib.crc32(head)
    per = max(1, (1 << 20) // max(1, len(chunk)))
    blocks, rest = divmod(count, per)
    if blocks:
        block = chunk * per
        # Each flushed piece stands alone (no reference back past a full
        # flush), so equal pieces may be repeated at will.
        first, again = flushed(block), flushed(block)
        assert flushed(block) == again
        pieces += [(first, 1), (again, blocks - 1)]
        for _ in range(blocks):
            crc = zlib.crc32(block, crc)
    if rest:
        pieces.append((flushed(chunk * rest), 1))
        crc = zlib.crc32(chunk * rest, crc)
    pieces.append((co.compress(tail) + co.flush(), 1))
    crc = zlib.crc32(tail, crc)
    return pieces, crc & 0xFFFFFFFF, len(head) + len(chunk) * count + len(tail)


def write_zip(path, members):
    """A zip of deflated members: name -> bytes or part(...)."""
    central = []
    with open(path, "wb") as f:
        for name, content in members.items():
            if isinstance(content, bytes):
                content = part(content)
            pieces, crc, size = _deflated(*content)
            csize = sum(len(b) * n for b, n in pieces)
            assert size < 1 << 32 and csize < 1 << 32
            raw = name.encode()
            offset = f.tell()
            f.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, csize, size, len(raw), 0))
            f.write(raw)
            for data, repeat in pieces:
                for _ in range(repeat):
                    f.write(data)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, csize,
                                       size, len(raw), 0, 0, 0, 0, 0, offset) + raw)
        start = f.tell()
        for entry in central:
            f.write(entry)
        f.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(central), len(central), f.tell() - start,
                            start, 0))
    return path


def xlsx(path, sheet, strings=None, workbook=WORKBOOK, extra=None):
    """A one-sheet workbook: `sheet` is the worksheet part after its head
    (bytes or part(...) whose head follows SHEET_HEAD), `strings` the
    shared-strings part after its head; `workbook` the workbook part and
    `extra` more members (name -> bytes or part(...))."""
    if isinstance(sheet, bytes):
        sheet = part(sheet)
    head, chunk, count, tail = sheet
    members = {"[Content_Types].xml": CONTENT_TYPES, "_rels/.rels": ROOT_RELS, "xl/workbook.xml": workbook,
               "xl/_rels/workbook.xml.rels": WORKBOOK_RELS,
               "xl/worksheets/sheet1.xml": part(SHEET_HEAD + head, chunk, count, tail)}
    if strings is not None:
        if isinstance(strings, bytes):
            strings = part(strings)
        shead, schunk, scount, stail = strings
        members["xl/sharedStrings.xml"] = part(SST_HEAD + shead, schunk, scount, stail)
    else:
        members["xl/sharedStrings.xml"] = SST_HEAD + b"</sst>"
    members.update(extra or {})
    return write_zip(path, members)


ODS_MANIFEST = (
    b'<?xml version="1.0" encoding="UTF-8"?>'
    b'<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" '
    b'manifest:version="1.2">'
    b'<manifest:file-entry manifest:full-path="/" manifest:version="1.2" '
    b'manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
    b'<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
    b"</manifest:manifest>")
ODS_HEAD = (
    b'<?xml version="1.0" encoding="UTF-8"?>'
    b'<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
    b'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
    b'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
    b'<office:body><office:spreadsheet><table:table table:name="Data">')
ODS_TAIL = b"</table:table></office:spreadsheet></office:body></office:document-content>"


def ods(path, rows):
    """An OpenDocument spreadsheet whose one table holds `rows` (the
    table-row elements, as bytes)."""
    return write_zip(path, {"mimetype": b"application/vnd.oasis.opendocument.spreadsheet",
                            "META-INF/manifest.xml": ODS_MANIFEST, "content.xml": ODS_HEAD + rows + ODS_TAIL})


# ---- .xls: BIFF8 records in the "Workbook" stream of an OLE2 file -----------

def _record(code, payload=b""):
    return struct.pack("<HH", code, len(payload)) + payload


def _bof(kind):
    return _record(0x0809, struct.pack("<HHHHII", 0x0600, kind, 0x0DBB, 0x07CC, 0, 0x06))


def _unicode(text, length_bytes=2):
    raw = text.encode("utf-16-le")
    return struct.pack("<H" if length_bytes == 2 else "<B", len(text)) + b"\x01" + raw


def biff8(sheets, sst=None):
    """The Workbook stream of sheets {name: {(row, col): value}} (0-based;
    numbers as NUMBER records, texts through the shared string table);
    `sst` replaces the shared string table's record data."""
    strings = []
    for cells in sheets.values():
        for v in cells.values():
            if isinstance(v, str) and v not in strings:
                strings.append(v)
    if sst is None:
        sst = struct.pack("<II", len(strings), len(strings)) + b"".join(_unicode(s) for s in strings)
    globals_tail = _record(0x00FC, sst) + _record(0x000A)
    heads = [_bof(0x0005), _record(0x0042, struct.pack("<H", 1200))]
    sheet_streams = []
    for name, cells in sheets.items():
        body = [_bof(0x0010)]
        for (r, c), v in sorted(cells.items()):
            if isinstance(v, str):
                body.append(_record(0x00FD, struct.pack("<HHHI", r, c, 0, strings.index(v))))
            else:
                body.append(_record(0x0203, struct.pack("<HHHd", r, c, 0, float(v))))
        body.append(_record(0x000A))
        sheet_streams.append(b"".join(body))
    sheet_records = [_record(0x0085, struct.pack("<IBB", 0, 0, 0) + _unicode(n, 1)) for n in sheets]
    offset = sum(map(len, heads)) + sum(map(len, sheet_records)) + len(globals_tail)
    bound = []
    for rec, stream in zip(sheet_records, sheet_streams):
        bound.append(rec[:4] + struct.pack("<I", offset) + rec[8:])
        offset += len(stream)
    return b"".join(heads + bound) + globals_tail + b"".join(sheet_streams)


def xls(path, sheets, sst=None):
    """An .xls file: the BIFF8 stream in a version-3 compound file (512-byte
    sectors; the stream padded to 4096 bytes so it lives in regular sectors)."""
    stream = biff8(sheets, sst)
    stream += b"\0" * (-len(stream) % 512 if len(stream) >= 4096 else 4096 - len(stream))
    n = len(stream) // 512
    assert n + 2 <= 128
    free, end, fat_sect = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
    fat = [fat_sect, end] + [3 + i for i in range(n - 1)] + [end]
    fat += [free] * (128 - len(fat))

    def entry(name, kind, child, start, size):
        raw = name.encode("utf-16-le") + b"\0\0" if name else b""
        return (raw.ljust(64, b"\0") + struct.pack("<HBB", len(raw), kind, 1 if name else 0)
                + struct.pack("<III", free, free, child) + b"\0" * 16 + struct.pack("<I", 0) + b"\0" * 16
                + struct.pack("<III", start, size, 0))
    directory = (entry("Root Entry", 5, 1, end, 0) + entry("Workbook", 2, free, 2, len(stream))
                 + entry("", 0, free, 0, 0) * 2)
    header = (bytes.fromhex("D0CF11E0A1B11AE1") + b"\0" * 16
              + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
              + struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, end, 0, end, 0)
              + struct.pack("<I", 0) + struct.pack("<I", free) * 108)
    assert len(header) == 512
    with open(path, "wb") as f:
        f.write(header + struct.pack("<128I", *fat) + directory + stream)
    return path
