"""Screenshots of a private X display as PNG files, with nothing but the standard library: the
display is dumped with xwd (x11-apps) and its ZPixmap converted here."""
import pathlib
import struct
import subprocess
import zlib

XWD_HEADER_FIELDS = 25


def xwd_to_png(xwd: bytes) -> bytes:
    fields = struct.unpack(">25I", xwd[:4 * XWD_HEADER_FIELDS])
    header_size, _, _, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolors = fields[19]
    if depth != 24 or bits_per_pixel not in (24, 32):
        raise ValueError(f"unsupported xwd: depth {depth}, {bits_per_pixel} bits per pixel")
    step = bits_per_pixel // 8
    data = xwd[header_size + 12 * ncolors:]
    rows = []
    for y in range(height):
        line = data[y * bytes_per_line:y * bytes_per_line + step * width]
        rgb = bytearray(3 * width)
        if byte_order == 0:  # least significant byte first: B, G, R (, unused)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::step], line[1::step], line[0::step]
        else:
            first = step - 3
            rgb[0::3], rgb[1::3], rgb[2::3] = (line[first::step], line[first + 1::step],
                                               line[first + 2::step])
        rows.append(b"\0" + bytes(rgb))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def screenshot(display: str, path: pathlib.Path, env: dict) -> pathlib.Path:
    dump = subprocess.run(["xwd", "-root", "-silent", "-display", display], env=env,
                          capture_output=True, check=True, timeout=60).stdout
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(xwd_to_png(dump))
    return path
