#!/usr/bin/python3
"""Writes the manual pages and the bash completion of qbm and qbm-relay from the programs' own
help, so that they say exactly what the built programs accept.

Usage: gen-docs.py BIN_DIR OUT_DIR VERSION
Writes OUT_DIR/qbm.1, OUT_DIR/qbm-relay.1 and OUT_DIR/qbm (the completion script). The programs
run with a private HOME and no desktop, and only print their help: nothing leaves the machine."""
import datetime
import os
import pathlib
import re
import subprocess
import sys
import tempfile

SUMMARY = {
    "qbm": "share a file or folder through a link, or download from such a link",
    "qbm-relay": "tunnel server and service of a Quillbeam installation",
}
ENVIRONMENT = {
    "qbm": [
        ("QBM_AUTH_PASSWORD", "The password of --auth-password (share and download) when the "
                              "option is not given; it does not show in the process list."),
        ("DISABLE_WEBRTC", "True keeps downloads on HTTP (no peer-to-peer attempt)."),
        ("QBM_LOGGING_LEVEL", "The logging level when --log-level is not given."),
        ("SSL_CERT_FILE", "The CA bundle that TLS connections verify against."),
    ],
    "qbm-relay": [],
}
FILES = {
    "qbm": [("~/.env, ./.env", "Environment settings applied at start-up (KEY=VALUE lines).")],
    "qbm-relay": [
        ("/etc/default/qbm-relay", "Domain, certificate, key and data directory of the "
                                   "qbm-relay service (systemd unit qbm-relay.service)."),
        ("/var/lib/qbm-relay", "The service's keys and database when run by systemd."),
    ],
}


def run_help(binary, *args):
    with tempfile.TemporaryDirectory() as home:
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "QBM_STORAGE_LOCATION": home,
               "ASAN_OPTIONS": "detect_leaks=0", "LANG": "C.UTF-8", "COLUMNS": "100",
               "WEBRTC_ICE_SERVERS": "", "DISABLE_WEBRTC": "True"}
        result = subprocess.run([str(binary), *args], env=env, cwd=home, capture_output=True,
                                text=True, timeout=60)
    text = result.stdout or result.stderr
    if not text.strip():
        raise SystemExit(f"{binary} {' '.join(args)} printed no help")
    return text.rstrip() + "\n"


def roff_escape(line):
    line = line.replace("\\", "\\e").replace("-", "\\-")
    if line.startswith((".", "'")):
        line = "\\&" + line
    return line


def preformatted(text):
    return [".nf"] + [roff_escape(line) for line in text.splitlines()] + [".fi"]


def man_page(name, version, sections):
    date = datetime.datetime.fromtimestamp(
        int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or datetime.datetime.now().timestamp(),
        datetime.timezone.utc).strftime("%Y-%m-%d")
    out = [f'.TH {name.upper()} 1 "{date}" "Quillbeam {version}" "User Commands"',
           ".SH NAME", f"{roff_escape(name)} \\- {SUMMARY[name]}"]
    for title, text in sections:
        out += [f".SH {title}"] + preformatted(text)
    if ENVIRONMENT[name]:
        out.append(".SH ENVIRONMENT")
        for var, what in ENVIRONMENT[name]:
            out += [".TP", f".B {var}", roff_escape(what)]
    out.append(".SH FILES")
    for path, what in FILES[name]:
        out += [".TP", f".I {roff_escape(path)}", roff_escape(what)]
    return "\n".join(out) + "\n"


def options_of(help_text):
    """The option names that start the lines of a help text ("  -o,--output PATH ...")."""
    found = set()
    for line in help_text.splitlines():
        match = re.match(r"\s+(-[\w,-]+)", line)
        if match:
            found.update(name for name in match.group(1).split(",") if name.startswith("-"))
    return sorted(found)


def completion(commands, relay_options):
    """`commands`: command name → its options ("" is the program without a command)."""
    cases = "\n".join(f'    {name}) opts="{" ".join(opts)}" ;;' for name, opts in commands.items()
                      if name)
    names = " ".join(name for name in commands if name)
    return f"""# bash completion for qbm (generated from its help)
_qbm() {{
  local cur prev command="" word opts
  cur="${{COMP_WORDS[COMP_CWORD]}}"
  prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  for word in "${{COMP_WORDS[@]:1:COMP_CWORD-1}}"; do
    case "$word" in {names.replace(" ", "|")}) command="$word"; break ;; esac
  done
  case "$prev" in
    --json|--output|-o|--log-level) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --port|--timeout|--max-downloads|--pause|--auth-user|--auth-password|--proxy) return ;;
  esac
  case "$command" in
{cases}
    *) opts="{" ".join(commands[""])}" ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  elif [[ -z "$command" ]]; then
    COMPREPLY=($(compgen -W "{names}" -- "$cur") $(compgen -f -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}}
complete -o filenames -F _qbm qbm

_qbm_relay() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" prev="${{COMP_WORDS[COMP_CWORD-1]}}"
  case "$prev" in
    --dev-ca|--cert|--key|--data|--state-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
  esac
  COMPREPLY=($(compgen -W "{" ".join(relay_options)}" -- "$cur"))
}}
complete -o filenames -F _qbm_relay qbm-relay
"""


def main():
    bin_dir, out_dir, version = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    out_dir.mkdir(parents=True, exist_ok=True)
    qbm, relay = bin_dir / "qbm", bin_dir / "qbm-relay"
    top = run_help(qbm, "--cli")  # alone it prints the full help ("--help" is the share's)
    share = run_help(qbm, "--cli", "share", "--help")
    download = run_help(qbm, "--cli", "download", "--help")
    relay_help = run_help(relay, "--help")
    (out_dir / "qbm.1").write_text(man_page("qbm", version, [
        ("SYNOPSIS", "qbm [OPTIONS] FILE_OR_FOLDER\nqbm [OPTIONS] share FILE_OR_FOLDER "
                     "[SHARE OPTIONS]\nqbm [OPTIONS] download URL [DOWNLOAD OPTIONS]"),
        ("DESCRIPTION", top), ("SHARE", share), ("DOWNLOAD", download)]))
    (out_dir / "qbm-relay.1").write_text(man_page("qbm-relay", version, [
        ("SYNOPSIS", "qbm-relay --domain DOMAIN[:PORT] (--dev-ca DIR | --cert FILE --key FILE) "
                     "[--data DIR] [OPTIONS]"),
        ("DESCRIPTION", relay_help)]))
    (out_dir / "qbm").write_text(completion({
        "": options_of(top), "share": options_of(share), "download": options_of(download)},
        options_of(relay_help)))


if __name__ == "__main__":
    main()
