"""Screenshots of a private X display as PNG files, with nothing but the standard library: the
display is dumped with xwd (x11-apps) and its ZPixmap converted here."""
import pathlib
import shutil
import struct
import subprocess
import time
import zlib

XWD_HEADER_FIELDS = 25


def xwd_to_rgb(xwd: bytes):
    """(width, height, rows of packed RGB bytes) of an xwd dump."""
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
        rows.append(bytes(rgb))
    return width, height, rows


def rgb_to_png(width, height, rows) -> bytes:
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(b"\0" + row for row in rows), 6)) + chunk(b"IEND", b""))


def drawn(rows):
    """True when most of the image is painted: a window that is mapped but not drawn yet reads
    as black."""
    black = total = 0
    for row in rows[::4]:
        for i in range(0, len(row) - 2, 12):
            total += 1
            black += row[i:i + 3] == b"\0\0\0"
    return total > 0 and black < total // 2


XWD = shutil.which("xwd") or "xwd"


def dump(display, env, *target):
    out = subprocess.run([XWD, "-silent", "-display", display, *target], env=env,
                         capture_output=True, check=True, timeout=60).stdout
    return xwd_to_rgb(out)


def screenshot(display: str, path: pathlib.Path, env: dict, window=None, timeout=60):
    """Saves the screen. A popup or dialog may read as black in a capture of the root window on
    Xvfb, so `window` (id, x, y) is captured on its own, once drawn, and laid over it."""
    width, height, rows = dump(display, env, "-root")
    if window:
        wid, x, y = window
        end = time.monotonic() + timeout
        while True:
            try:
                w, h, own = dump(display, env, "-id", wid)
            except subprocess.CalledProcessError:
                if time.monotonic() > end:
                    raise
                continue  # not viewable yet
            if drawn(own) or time.monotonic() > end:
                break
        rows = list(rows)
        for dy in range(min(h, height - y)):
            row = bytearray(rows[y + dy])
            span = min(w, width - x)
            row[3 * x:3 * (x + span)] = own[dy][:3 * span]
            rows[y + dy] = bytes(row)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(rgb_to_png(width, height, rows))
    return path
