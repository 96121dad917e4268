"""A private Xvfb display for the tests that open windows or use the clipboard: started on a free
display number, ready once it has answered a real X connection set-up, and able to say what it
knows (alive or not, its log) when a test's client does not get through.

Xvfb runs with -noreset. Without it the server resets whenever its last client leaves, and a reset
drops every connection still in its set-up: a window opening while the test's last xdotool or
xwd call ends finds no display (seen on a busy machine at the first window of a test)."""
import pathlib
import select
import socket
import struct
import subprocess

from qbmtest import LIMIT_S, stop, wait_until

# Connection set-up, little-endian, protocol 11.0, no authorisation (the server has none).
SETUP_REQUEST = struct.pack("<cxHHHH2x", b"l", 11, 0, 0, 0)
SETUP_SUCCESS = 1


class PrivateDisplay:
    """Xvfb on the first free display number; `name` is what DISPLAY takes. Its log is
    `log_dir`/xvfb.log."""

    def __init__(self, log_dir, screen="1280x900x24"):
        self.log = pathlib.Path(log_dir) / "xvfb.log"
        with open(self.log, "wb") as log:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", screen],
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        try:
            number = self._display_number()
            self.name = f":{number}"
            self.socket_path = f"/tmp/.X11-unix/X{number}"
            wait_until(self._accepts_clients, f"Xvfb {self.name} to accept a client")
        except Exception as error:
            self.close()
            raise AssertionError(f"{error}; {self.describe()}") from error

    def _display_number(self):
        # Xvfb writes the number once it listens; it may be slow to get there on a busy machine.
        ready, _, _ = select.select([self.proc.stdout], [], [], LIMIT_S)
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        if not line.isdigit():
            raise AssertionError(f"Xvfb gave no display number: {line!r}")
        return line

    def _accepts_clients(self):
        if self.proc.poll() is not None:
            raise AssertionError("Xvfb ended before it accepted a client")
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                client.settimeout(LIMIT_S)
                client.connect(self.socket_path)
                client.sendall(SETUP_REQUEST)
                answer = client.recv(1)
        except OSError:
            return False
        return answer == bytes([SETUP_SUCCESS])

    def running(self):
        return self.proc.poll() is None

    def describe(self):
        """What a failed test reports about the server."""
        status = self.proc.poll()
        state = f"running (pid {self.proc.pid})" if status is None else f"ended with {status}"
        try:
            log = self.log.read_text(errors="replace").strip()[-4000:] or "(empty)"
        except OSError as error:
            log = f"(unreadable: {error})"
        return f"Xvfb {getattr(self, 'name', '')} {state}; its log:\n{log}"

    def close(self):
        stop(self.proc)
        self.proc.stdout.close()
